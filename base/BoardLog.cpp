#include "base/BoardLog.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <span>
#include <vector>

#include "base/Crypto.h"
#include "base/MachineId.h"
#include "base/TextEncoding.h"

#ifndef VIREO_VERSION
#error "VIREO_VERSION is defined by the build (base/CMakeLists.txt)"
#endif

namespace vireo {

namespace {

// `text` as a JSON string, appended to `out`: runs of plain characters
// are copied whole (a records file of years is written through here).
void AppendJsonString(std::string& out, std::string_view text) {
  std::string replaced;
  if (!IsValidUtf8(text)) {
    replaced = WithBadBytesReplaced(text);
    text = replaced;
  }
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
        out += escaped;
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

std::string JsonString(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

// A number with three decimals, always with a point (whatever the locale).
std::string Decimal(double value) {
  char text[64];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 3);
  return error == std::errc() ? std::string(text, end) : std::string("0");
}

// The fields in kBoardRecordFields' order: the text and whether it is a
// number (written bare in JSON); an empty number is missing.
struct Field {
  std::string Text;
  bool Number = false;
};

std::vector<Field> FieldsOf(const BoardRecord& r) {
  const auto optional = [](const std::optional<int>& v) { return Field{v ? std::to_string(*v) : std::string(), true}; };
  return {
      {r.Time},
      {r.Station},
      {r.Operator},
      {r.ToolVersion},
      {r.Command},
      {r.Port},
      {r.Device},
      {r.UsbVendorId},
      {r.UsbProductId},
      {r.UsbSerial},
      {r.File},
      {r.FileSha256},
      {r.FileCrc32},
      optional(r.DeviceId),
      optional(r.ProtocolVersion),
      {r.Outcome},
      {std::to_string(r.ExitStatus), true},
      {r.LastLogLine},
      {std::to_string(r.RegionsSent), true},
      {std::to_string(r.Regions), true},
      {std::to_string(r.FailedAnswers), true},
      {Decimal(r.Seconds), true},
      {std::to_string(r.Board), true},
      {r.AnswerLatencyMedianMs ? Decimal(*r.AnswerLatencyMedianMs) : std::string(), true},
      {r.SignatureKeyId},
      {r.SignatureComment},
      {r.RecordId},
      {r.Serial},
      {r.SerialCounter},
      {r.MachineId},
      {r.Failure.Kind},
      {r.Failure.Region},
      optional(r.Failure.Page),
      {AttemptsText(r.Failure.Attempts)},
  };
}

// A spreadsheet runs a cell that begins with one of these as a formula (or,
// for a tab or a carriage return, after it): "=HYPERLINK(...)" in an
// operator's name, a package named "=2+3.fw", an adapter's serial string
// (which the board under test controls).
bool OpensFormula(std::string_view text) {
  return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
}

// The text with every control character (C0, DEL, and C1 as the code points
// U+0080 to U+009F) made U+FFFD: an ESC read back by `tail` or `cat` would
// drive the terminal, and a line end would split the record's line. Other
// characters stay as they are.
std::string WithoutControls(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    const bool c1 = c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) {
      out += "\xEF\xBF\xBD";
      if (c1) ++i;
    } else {
      out += utf8[i];
    }
  }
  return out;
}

// A text cell: a leading quote before a formula's first character (the
// common neutralisation, which spreadsheets show as text and do not show),
// control characters made U+FFFD, and RFC 4180 quoting where a comma or a
// quote needs it. Numbers the program writes itself (exit, seconds, ...)
// never take this path, so that a number stays a number.
std::string CsvTextField(std::string_view text) {
  // Plain printable ASCII that needs nothing (most cells): as it is.
  if (!OpensFormula(text) && std::all_of(text.begin(), text.end(), [](char c) {
        return c >= 0x20 && c < 0x7F && c != ',' && c != '"';
      })) {
    return std::string(text);
  }
  const std::string utf8 = WithBadBytesReplaced(text);
  const std::string cell = WithoutControls(OpensFormula(utf8) ? "'" + utf8 : utf8);
  if (cell.find_first_of(",\"") == std::string::npos) return cell;
  std::string out = "\"";
  for (const char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string BoardFailureJson(const BoardFailure& failure) {
  if (!failure.Failed()) return "null";
  std::string attempts = "[";
  for (const std::string& a : failure.Attempts) attempts += (attempts.size() > 1 ? "," : "") + JsonString(a);
  attempts += "]";
  return "{\"kind\":" + JsonString(failure.Kind) +
         ",\"region\":" + (failure.Region.empty() ? std::string("null") : JsonString(failure.Region)) +
         ",\"page\":" + (failure.Page ? std::to_string(*failure.Page) : std::string("null")) +
         ",\"attempts\":" + attempts + ",\"line\":" + JsonString(failure.Line) + "}";
}

std::string BoardRecordJsonLine(const BoardRecord& record) {
  const std::vector<Field> fields = FieldsOf(record);
  std::string line = "{";
  line.reserve(1024);
  bool failureWritten = false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (kBoardRecordFields[i].starts_with(kFailureFieldPrefix)) {
      if (failureWritten) continue;
      failureWritten = true;
      line += ",\"failure\":" + BoardFailureJson(record.Failure);
      continue;
    }
    if (i > 0) line += ",";
    AppendJsonString(line, kBoardRecordFields[i]);
    line += ":";
    const Field& f = fields[i];
    const bool missing = f.Text.empty() && (f.Number || kBoardRecordFields[i] == "last_log_line" ||
                                            kBoardRecordFields[i] == "signature_key_id");
    if (missing) {
      line += "null";
    } else if (f.Number) {
      line += f.Text;
    } else {
      AppendJsonString(line, f.Text);
    }
  }
  return line + "}\n";
}

std::string BoardRecordCsvHeader() {
  std::string line;
  for (std::string_view name : kBoardRecordFields) line += (line.empty() ? "" : ",") + std::string(name);
  return line + "\r\n";
}

std::string BoardRecordCsvLine(const BoardRecord& record) {
  std::string line;
  bool first = true;
  for (const Field& f : FieldsOf(record)) {
    if (!first) line += ",";
    first = false;
    line += f.Number ? f.Text : CsvTextField(f.Text);
  }
  return line + "\r\n";
}

std::string CsvLogHeaderProblem(const std::string& path, std::string_view start) {
  std::string wanted = BoardRecordCsvHeader();
  wanted.resize(wanted.size() - 2);  // without its CR LF
  const std::size_t end = start.find('\n');
  std::string_view first = start.substr(0, end);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  if (end != std::string_view::npos && first == wanted) return {};
  std::string what;
  if (end == std::string_view::npos) {
    what = "its first line is no whole header line";
  } else if (first.substr(0, 3) == "\xEF\xBB\xBF") {
    what = "its header line was saved again by another program (it begins with a byte order mark)";
  } else {
    // The first column where the two differ.
    std::vector<std::string_view> has;
    for (std::size_t at = 0;;) {
      const std::size_t comma = first.find(',', at);
      has.push_back(first.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
    const std::size_t writes = std::size(kBoardRecordFields);
    std::size_t c = 0;
    while (c < has.size() && c < writes && has[c] == kBoardRecordFields[c]) ++c;
    const std::string column = "column " + std::to_string(c + 1) + " is ";
    const std::string is = c < has.size() ? "\"" + std::string(has[c].substr(0, 64)) + "\"" : std::string("missing");
    const std::string should = c < writes ? "\"" + std::string(kBoardRecordFields[c]) + "\"" : std::string("none");
    what = "its header line is not this version's (" + std::to_string(has.size()) + " columns, this version writes " +
           std::to_string(writes) + "; its " + column + is + " where this version's is " + should + ")";
  }
  return "the CSV board log " + path + " was begun by another version of vireo-boot or another program: " + what +
         "; a record written under it would not read back, so nothing is written to it. Give the log a new file "
         "(the records in this one still read with `vireo-boot records`)";
}

namespace {

// 16 bytes as a UUID of `version` (RFC 4122 variant), in lower case.
std::string UuidText(std::array<std::uint8_t, 16> bytes, unsigned version) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | (version << 4));
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string id;
  char hex[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    id += hex;
  }
  return id;
}

}  // namespace

std::string NewRecordId() {
  std::array<std::uint8_t, 16> bytes{};
  RandomBytes(bytes);
  return UuidText(bytes, 4);
}

std::string RecordIdOfBytes(std::string_view bytes) {
  const auto digest =
      Sha256Of(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  std::array<std::uint8_t, 16> first{};
  std::copy_n(digest.begin(), first.size(), first.begin());
  return UuidText(first, 8);
}

std::string UtcTimestamp(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(at);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss time{ms - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

std::string UtcTimestampNow() { return UtcTimestamp(std::chrono::system_clock::now()); }

std::string ToolVersion() { return VIREO_VERSION; }

std::string MachineIdOfText(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty() || text.size() > kMaxMachineIdSize) return {};
  for (const char c : text) {
    const bool fits = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                      c == '{' || c == '}';
    if (!fits) return {};
  }
  return std::string(text);
}

bool IsCsvLogName(std::string_view path) {
  if (path.size() < 4) return false;
  std::string end(path.substr(path.size() - 4));
  for (char& c : end) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return end == ".csv";
}

bool BoardLog::Append(const BoardRecord& record, std::string& error) {
  return AppendLine(csv_ ? BoardRecordCsvLine(record) : BoardRecordJsonLine(record), error);
}

}  // namespace vireo
