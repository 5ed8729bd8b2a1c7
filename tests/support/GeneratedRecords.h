#pragma once

// Records written straight into the line's database by PostgreSQL itself
// (generate_series): the tests and the bench of the line view fill a
// database with a busy line's years this way, in seconds.

#include <string>

namespace vireo::test {

// Records as a busy line keeps them: `count` boards from `start` on, one
// every `step` seconds, over 3 stations and 4 ports, one in 10 failed.
inline std::string GeneratedRecords(long long count, const std::string& start, int step, const std::string& prefix) {
  return "INSERT INTO vireo_records (\"time\", station, operator, tool_version, command, port, device, usb_vendor_id, "
         "usb_product_id, usb_serial, \"file\", file_sha256, file_crc32, outcome, \"exit\", last_log_line, "
         "regions_sent, regions, failed_answers, seconds, board, signature_key_id, signature_comment, record_id, "
         "serial, serial_counter, machine_id, failure_kind, failure_attempts) "
         "SELECT to_char(TIMESTAMP '" + start + "' + g * INTERVAL '" + std::to_string(step) +
         " seconds', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), 'line1-' || (g % 3), 'op', '1.0.0', 'upgrade', "
         "'COM' || (g % 4), '', '', '', '', 'f.fw', '', '', CASE WHEN g % 10 = 0 THEN 'failed' ELSE 'passed' END, "
         "0, '', 3, 3, 0, 10.5, 1, '', '', '" + prefix + "' || g, '" + prefix + "' || g, '', '', "
         "CASE WHEN g % 10 = 0 THEN 'page_attempts' END, CASE WHEN g % 10 = 0 THEN 'checksum no_answer checksum' END "
         "FROM generate_series(1, " + std::to_string(count) + ") g";
}

}  // namespace vireo::test
