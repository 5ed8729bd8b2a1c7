#pragma once

// The board log: one record a board that a device run worked on, appended to
// a file that the production line keeps (`vireo-boot ... --log FILE`, the
// window's [Log] File=). JSON lines, or CSV with a header line when the
// file's name ends in ".csv" (RFC 4180 quoting), for a spreadsheet.
//
// Every record is one append of the whole line (O_APPEND and write(2) on
// Linux, FILE_APPEND_DATA and WriteFile on Windows) under an exclusive lock
// of the file, flushed to disk before Append returns: records of several
// ports of one run, or of several processes on this computer writing the
// same file, never interleave inside a line, and a record that Append
// reported written survives a power cut. A write cut short (a full disk, a
// file-size limit) is cut off again on Linux, so the file is as it was;
// a record that follows a line cut off by anything else starts on a line of
// its own. A file on a network share (NFS, SMB) has no such guarantees:
// appends there are not atomic, and locks are as good as the server's.
// File names are UTF-8; each system's file (LinuxBoardLog.cpp,
// WindowsBoardLog.cpp) opens them in its own way.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/BoardFailure.h"

namespace vireo {

// What one board's run left: who, where, with what, and how it ended.
struct BoardRecord {
  std::string Time;         // ISO 8601 in UTC with milliseconds: 2026-12-16T12:03:04.517Z
  std::string Station;      // the host name
  std::string Operator;     // --operator / Operator=, else the login name
  std::string ToolVersion;  // "1.0.0"
  std::string Command;      // "upgrade" or "fonts"
  std::string Port;         // the port's name as given ("COM100", "/dev/pts/3")
  std::string Device;       // the device it opens ("/dev/ttyUSB0"); empty when none
  std::string UsbVendorId;  // the adapter's USB identity, four hex digits each;
  std::string UsbProductId; // empty where the system does not know it
  std::string UsbSerial;
  std::string File;       // the package or font sheet, as it was given
  std::string FileSha256;  // 64 lower-case hex digits; empty when it could not be read
  std::string FileCrc32;   // 8 upper-case hex digits of the whole file; empty likewise
  std::optional<int> DeviceId;         // the package header's DeviceID (upgrade only)
  std::optional<int> ProtocolVersion;  // as the device answered (confirmed mode only)
  std::string Outcome;     // "passed", "failed", "interrupted"
  int ExitStatus = 0;      // vireo-boot's exit status for this board: 0, 1, 130, 143, 129
  std::string LastLogLine; // on failure and interruption: the line that says why (Failure.Line), else the
                           // last line before "Port disconnected."
  int RegionsSent = 0;
  int Regions = 0;
  int FailedAnswers = 0;   // page attempts not answered, damaged or refused (then sent again)
  double Seconds = 0;
  int Board = 1;           // the board's number in its run: 1 for a plain run
  std::optional<double> AnswerLatencyMedianMs;  // the device's answer time, median; empty when not measured
  // The file's signer, when its signature was checked and good: the key id
  // and the signed comment; empty otherwise.
  std::string SignatureKeyId;
  std::string SignatureComment;
  // The record's own id, a random UUID made where the record is made (the
  // station), so that a record sent twice to a database is stored once.
  std::string RecordId;
  // The serial number written into the board (--serial), as written, in its
  // format's text form, and the counter it was taken from; empty when none.
  std::string Serial;
  std::string SerialCounter;
  // The computer's machine id (base/MachineId.h), beside Station: PCs
  // cloned from one image keep one host name. Empty when the system keeps
  // none (and in the records of older versions).
  std::string MachineId;
  // Why a failed or interrupted board failed; none for a passed board.
  BoardFailure Failure;
};

// The field names, in the order both formats write them.
inline constexpr std::string_view kBoardRecordFields[] = {
    "time", "station", "operator", "tool_version", "command", "port", "device", "usb_vendor_id",
    "usb_product_id", "usb_serial", "file", "file_sha256", "file_crc32", "device_id", "protocol_version",
    "outcome", "exit", "last_log_line", "regions_sent", "regions", "failed_answers", "seconds", "board",
    "answer_latency_median_ms", "signature_key_id", "signature_comment", "record_id", "serial",
    "serial_counter", "machine_id", "failure_kind", "failure_region", "failure_page", "failure_attempts"};

// The fields that JSON gathers in its "failure" object begin with this; CSV
// writes them as they are, as the last columns.
inline constexpr std::string_view kFailureFieldPrefix = "failure_";

// One JSON object with the fields above and its line end. Texts are strings
// (bytes that are not UTF-8 become U+FFFD); numbers are numbers; a missing
// number is null, and so are an empty last_log_line and signature_key_id.
// The failure_ fields make one object, "failure": {"kind":..,"region":..,
// "page":..,"attempts":[..],"line":..}, null for a board that passed (region
// and page null when no page was under way).
std::string BoardRecordJsonLine(const BoardRecord& record);

// The "failure" object alone, as a record's JSON line has it ("null" when
// there is none): what a --json result and the station's /status carry.
std::string BoardFailureJson(const BoardFailure& failure);

// The CSV header line and one record's line, each ending in CR LF; a field
// holding a comma or a quote is quoted, its quotes doubled. A text field
// that a spreadsheet would run as a formula (it begins with "=", "+", "-",
// "@", a tab or a carriage return) gets a leading "'"; control characters in
// text fields (C0 with the line ends, DEL, C1) become U+FFFD, so that each
// record is one line and a terminal showing the file is driven by none of
// it. The numbers (exit, seconds, ...) are written as they are.
std::string BoardRecordCsvHeader();
std::string BoardRecordCsvLine(const BoardRecord& record);

// Why the CSV log `path`, whose file begins with `start` (its first bytes, at
// least its first line when it has one), cannot take this version's records;
// empty when it can (its first line is BoardRecordCsvHeader(), whole).
// A log begun by another version has other columns: a record of this one
// written under its header would have cells that its header does not name,
// and every reader (records, the journal's sender, db sync) would pass it
// over. Such a log is refused at its opening, never written to.
std::string CsvLogHeaderProblem(const std::string& path, std::string_view start);

// How many bytes of a CSV log's beginning CsvLogHeaderProblem needs at most:
// a first line longer than this is no header of this version.
inline constexpr std::size_t kCsvHeaderReadSize = 4096;

// A new record id: a random (version 4) UUID in lower case,
// "0f8fad5b-d9cb-469f-a165-70867728950e".
std::string NewRecordId();

// A record id made from `bytes` (a version 8 UUID of their SHA-256): the same
// bytes give the same id at every try.
std::string RecordIdOfBytes(std::string_view bytes);

// A moment in UTC, to the millisecond: 2026-12-16T12:03:04.517Z.
std::string UtcTimestamp(std::chrono::system_clock::time_point at);
// Now, so.
std::string UtcTimestampNow();

// This computer's host name, and the user's login name; empty when the
// system does not tell.
std::string StationName();
std::string LoginName();

// The version of the program (the project's version).
std::string ToolVersion();

// The file a run appends its board records to.
class BoardLog {
 public:
  // Opens (creates when missing) `path` for appending; a CSV file that is
  // empty gets its header line, written and flushed under an exclusive lock
  // of the file so that two processes starting at once write it once. A CSV
  // file that is not empty must begin with this version's header line
  // (CsvLogHeaderProblem). Nothing, with `error` set to why, when it cannot
  // be opened, read or written, or begins with another header.
  static std::optional<BoardLog> Open(const std::string& path, std::string& error);

  BoardLog(BoardLog&& other) noexcept;
  BoardLog& operator=(BoardLog&& other) noexcept;
  BoardLog(const BoardLog&) = delete;
  BoardLog& operator=(const BoardLog&) = delete;
  ~BoardLog();

  // Appends the record as one line, in one write, flushed to disk. False,
  // with `error` set, when the line could not be written whole or flushed.
  // May be called from several threads at once. When the log's name names
  // another file than the one open (renamed away by logrotate, a new one
  // made; removed), the file of that name is opened (made when missing, as
  // Open does) and takes the record; a CSV log emptied under it
  // (copytruncate) gets its header line again first.
  bool Append(const BoardRecord& record, std::string& error);

  const std::string& Path() const { return path_; }
  bool Csv() const { return csv_; }

 private:
  BoardLog() = default;
  // The system's part: one write of `line` at the file's end, then a flush.
  bool AppendLine(const std::string& line, std::string& error);

  std::string path_;
  bool csv_ = false;
  // The threads of one process take turns on the file's lock.
  std::unique_ptr<std::mutex> appending_ = std::make_unique<std::mutex>();
  void* handle_ = nullptr;  // Windows: the file's HANDLE
  int fd_ = -1;             // Linux: the file descriptor
};

// Whether `path` names a CSV log: it ends in ".csv" (any case).
bool IsCsvLogName(std::string_view path);

}  // namespace vireo
