#pragma once

// How each field of the board log reads back into a record: shared by the
// file's careful reader (RecordFile.cpp) and its quick one
// (RecordJsonQuick*.cpp).

#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "base/BoardLog.h"

namespace vireo::records::fields {

// How each field of the board log reads back into a record. The log writes
// numbers bare (JSON) or as they are (CSV), a missing one as null or an
// empty cell; texts are strings, an empty last_log_line or signature_key_id
// null.
enum class FileFieldKind { Text, Int, OptionalInt, Double, OptionalDouble, Failure };

struct FileRecordField {
  std::string_view Name;
  FileFieldKind Kind;
  std::string BoardRecord::*Text = nullptr;
  int BoardRecord::*Int = nullptr;
  std::optional<int> BoardRecord::*OptionalInt = nullptr;
  double BoardRecord::*Double = nullptr;
  std::optional<double> BoardRecord::*OptionalDouble = nullptr;
};

constexpr FileRecordField FileTextField(std::string_view name, std::string BoardRecord::*member) {
  return {name, FileFieldKind::Text, member};
}
constexpr FileRecordField FileIntField(std::string_view name, int BoardRecord::*member) {
  return {name, FileFieldKind::Int, nullptr, member};
}
constexpr FileRecordField FileOptionalIntField(std::string_view name, std::optional<int> BoardRecord::*member) {
  return {name, FileFieldKind::OptionalInt, nullptr, nullptr, member};
}

// In kBoardRecordFields' order.
inline constexpr FileRecordField kFileRecordFields[] = {
    FileTextField("time", &BoardRecord::Time),
    FileTextField("station", &BoardRecord::Station),
    FileTextField("operator", &BoardRecord::Operator),
    FileTextField("tool_version", &BoardRecord::ToolVersion),
    FileTextField("command", &BoardRecord::Command),
    FileTextField("port", &BoardRecord::Port),
    FileTextField("device", &BoardRecord::Device),
    FileTextField("usb_vendor_id", &BoardRecord::UsbVendorId),
    FileTextField("usb_product_id", &BoardRecord::UsbProductId),
    FileTextField("usb_serial", &BoardRecord::UsbSerial),
    FileTextField("file", &BoardRecord::File),
    FileTextField("file_sha256", &BoardRecord::FileSha256),
    FileTextField("file_crc32", &BoardRecord::FileCrc32),
    FileOptionalIntField("device_id", &BoardRecord::DeviceId),
    FileOptionalIntField("protocol_version", &BoardRecord::ProtocolVersion),
    FileTextField("outcome", &BoardRecord::Outcome),
    FileIntField("exit", &BoardRecord::ExitStatus),
    FileTextField("last_log_line", &BoardRecord::LastLogLine),
    FileIntField("regions_sent", &BoardRecord::RegionsSent),
    FileIntField("regions", &BoardRecord::Regions),
    FileIntField("failed_answers", &BoardRecord::FailedAnswers),
    {"seconds", FileFieldKind::Double, nullptr, nullptr, nullptr, &BoardRecord::Seconds},
    FileIntField("board", &BoardRecord::Board),
    {"answer_latency_median_ms", FileFieldKind::OptionalDouble, nullptr, nullptr, nullptr, nullptr,
     &BoardRecord::AnswerLatencyMedianMs},
    FileTextField("signature_key_id", &BoardRecord::SignatureKeyId),
    FileTextField("signature_comment", &BoardRecord::SignatureComment),
    FileTextField("record_id", &BoardRecord::RecordId),
    FileTextField("serial", &BoardRecord::Serial),
    FileTextField("serial_counter", &BoardRecord::SerialCounter),
    FileTextField("machine_id", &BoardRecord::MachineId),
    // The failure object's fields (JSON: "failure"; CSV: these columns).
    {"failure_kind", FileFieldKind::Failure},
    {"failure_region", FileFieldKind::Failure},
    {"failure_page", FileFieldKind::Failure},
    {"failure_attempts", FileFieldKind::Failure},
};
static_assert(std::size(kFileRecordFields) == std::size(kBoardRecordFields), "every field of the board log reads back");

}  // namespace vireo::records::fields
