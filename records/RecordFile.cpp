#include "records/RecordFile.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/FileNames.h"
#include "base/TextEncoding.h"

namespace vireo::records {

namespace {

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
const FileRecordField kFileRecordFields[] = {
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

// A line of the file, without its line end.
struct TextLine {
  std::size_t Number = 0;
  std::string_view Text;
  bool Ended = true;  // false: the file ends inside it
};

// The file's lines: LF or CR LF ends them. Blank lines are not records and
// are passed over without a word.
std::vector<TextLine> LinesOfText(std::string_view text) {
  std::vector<TextLine> lines;
  std::size_t at = 0;
  for (std::size_t number = 1; at < text.size(); ++number) {
    const std::size_t end = text.find('\n', at);
    TextLine line{number, text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at),
                  end != std::string_view::npos};
    if (line.Ended && !line.Text.empty() && line.Text.back() == '\r') line.Text.remove_suffix(1);
    if (!line.Text.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return lines;
}

// The whole of `text` as an int or a double; none when it is not one.
std::optional<int> IntOfText(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "nan" and "inf" are no seconds: a summary could not sort or add them.
std::optional<double> DoubleOfText(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// One field of the record from its CSV cell: false, with `why`, when a
// number's cell holds no number.
// A text cell's value as the record had it: the leading "'" that the CSV
// log puts before a text that a spreadsheet would run as a formula ("=",
// "+", "-", "@", or a tab or carriage return, which it writes as U+FFFD) is
// the log's, not the value's.
std::string WithoutFormulaGuard(const std::string& cell) {
  if (cell.size() >= 2 && cell[0] == '\'' &&
      (std::string_view("=+-@").find(cell[1]) != std::string_view::npos || cell.compare(1, 3, "\xEF\xBF\xBD") == 0)) {
    return cell.substr(1);
  }
  return cell;
}

bool SetFieldFromCell(const FileRecordField& field, const std::string& cell, BoardRecord& record, std::string& why) {
  if (field.Kind == FileFieldKind::Failure) {
    BoardFailure& f = record.Failure;
    if (field.Name == "failure_kind") f.Kind = cell;
    if (field.Name == "failure_region") f.Region = cell;
    if (field.Name == "failure_attempts") f.Attempts = AttemptsOfText(cell);
    if (field.Name == "failure_page" && !cell.empty()) {
      f.Page = IntOfText(cell);
      if (!f.Page) {
        why = "failure_page is not a number: \"" + cell + "\"";
        return false;
      }
    }
    return true;
  }
  if (field.Kind == FileFieldKind::Text) {
    record.*field.Text = WithoutFormulaGuard(cell);
    return true;
  }
  if (cell.empty()) {
    if (field.Kind == FileFieldKind::OptionalInt) record.*field.OptionalInt = std::nullopt;
    if (field.Kind == FileFieldKind::OptionalDouble) record.*field.OptionalDouble = std::nullopt;
    return true;  // a plain number left empty keeps its default
  }
  bool ok = false;
  if (field.Kind == FileFieldKind::Int || field.Kind == FileFieldKind::OptionalInt) {
    const std::optional<int> value = IntOfText(cell);
    ok = value.has_value();
    if (ok && field.Kind == FileFieldKind::Int) record.*field.Int = *value;
    if (ok && field.Kind == FileFieldKind::OptionalInt) record.*field.OptionalInt = value;
  } else {
    const std::optional<double> value = DoubleOfText(cell);
    ok = value.has_value();
    if (ok && field.Kind == FileFieldKind::Double) record.*field.Double = *value;
    if (ok && field.Kind == FileFieldKind::OptionalDouble) record.*field.OptionalDouble = value;
  }
  if (!ok) why = std::string(field.Name) + " is not a number: \"" + cell + "\"";
  return ok;
}

// One field of the record from its JSON value.
bool SetFieldFromJson(const FileRecordField& field, const nlohmann::json& value, BoardRecord& record, std::string& why) {
  if (value.is_null()) return true;  // null: an empty text, a missing number
  if (field.Kind == FileFieldKind::Text) {
    if (!value.is_string()) {
      why = std::string(field.Name) + " is not a text";
      return false;
    }
    record.*field.Text = value.get<std::string>();
    return true;
  }
  if (field.Kind == FileFieldKind::Int || field.Kind == FileFieldKind::OptionalInt) {
    const bool fits = value.is_number_unsigned()  ? value.get<unsigned long long>() <= INT_MAX
                      : value.is_number_integer() ? value.get<long long>() >= INT_MIN && value.get<long long>() <= INT_MAX
                                                  : false;
    if (!fits) {
      why = std::string(field.Name) + " is not a whole number: " + value.dump();
      return false;
    }
    const int number = value.get<int>();
    if (field.Kind == FileFieldKind::Int) record.*field.Int = number;
    else record.*field.OptionalInt = number;
    return true;
  }
  if (!value.is_number() || !std::isfinite(value.get<double>())) {
    why = std::string(field.Name) + " is not a number: " + value.dump();
    return false;
  }
  if (field.Kind == FileFieldKind::Double) record.*field.Double = value.get<double>();
  else record.*field.OptionalDouble = value.get<double>();
  return true;
}

// The "failure" object of a JSON record: kind, region, page, attempts, line.
bool FailureFromJson(const nlohmann::json& value, BoardFailure& failure, std::string& why) {
  why = "failure is not a failure object";
  if (!value.is_object()) return false;
  const auto text = [&](const char* name, std::string& into) {
    const auto it = value.find(name);
    if (it == value.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  if (!text("kind", failure.Kind) || !text("region", failure.Region) || !text("line", failure.Line)) return false;
  if (const auto it = value.find("page"); it != value.end() && !it->is_null()) {
    if (!it->is_number_integer() || it->get<long long>() < INT_MIN || it->get<long long>() > INT_MAX) return false;
    failure.Page = it->get<int>();
  }
  if (const auto it = value.find("attempts"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& a : *it) {
      if (!a.is_string()) return false;
      failure.Attempts.push_back(a.get<std::string>());
    }
  }
  why.clear();
  return true;
}

// The objects of vireo-boot's --json output (`records --json` ends with its
// `end`) are no records and no damage: passed over without a word.
constexpr const char* kEventLine = "a --json event";

// A line that is a JSON object is a board record when it has a time and an
// outcome (every record the log ever wrote has both): the other objects a
// program writes (--json events) are not records.
std::optional<BoardRecord> RecordOfJsonLine(std::string_view line, std::string& why) {
  // One bad byte in a record's text does not make the line "not JSON".
  const nlohmann::json object = nlohmann::json::parse(WithBadBytesReplaced(line), nullptr, false);
  if (object.is_discarded()) {
    why = "not JSON";
    return std::nullopt;
  }
  if (!object.is_object()) {
    why = "not a JSON object";
    return std::nullopt;
  }
  if (object.contains("event")) {
    why = kEventLine;
    return std::nullopt;
  }
  for (const char* needed : {"time", "outcome"}) {
    const auto it = object.find(needed);
    if (it == object.end() || !it->is_string()) {
      why = std::string("not a board record: no ") + needed;
      return std::nullopt;
    }
  }
  BoardRecord record;
  for (const FileRecordField& field : kFileRecordFields) {
    if (field.Kind == FileFieldKind::Failure) continue;
    const auto it = object.find(std::string(field.Name));
    if (it != object.end() && !SetFieldFromJson(field, *it, record, why)) return std::nullopt;
  }
  if (const auto it = object.find("failure"); it != object.end() && !it->is_null() &&
                                              !FailureFromJson(*it, record.Failure, why)) {
    return std::nullopt;
  }
  return record;
}

// A CSV line's cells (RFC 4180: a quoted cell holds commas and doubled
// quotes). The log never holds a line end inside a cell (it writes control
// characters as U+FFFD), so a cell's quote that the line leaves open is a
// line cut off, not a cell going on in the next line: reading on would
// swallow the records after it.
std::optional<std::vector<std::string>> CellsOfCsvLine(std::string_view line, std::string& why) {
  std::vector<std::string> cells(1);
  std::size_t i = 0;
  while (true) {
    std::string& cell = cells.back();
    if (i < line.size() && line[i] == '"') {
      ++i;
      while (true) {
        if (i >= line.size()) {
          why = "a quoted cell is not closed";
          return std::nullopt;
        }
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            cell += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        cell += line[i++];
      }
      if (i < line.size() && line[i] != ',') {
        why = "text after a quoted cell's closing quote";
        return std::nullopt;
      }
    } else {
      const std::size_t end = line.find(',', i);
      cell.assign(line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
      if (cell.find('"') != std::string::npos) {
        why = "a quote inside a cell that is not quoted";
        return std::nullopt;
      }
      i = end == std::string_view::npos ? line.size() : end;
    }
    if (i >= line.size()) return cells;
    ++i;  // the comma
    cells.emplace_back();
  }
}

RecordFileContent ParseJsonLines(const std::vector<TextLine>& lines) {
  RecordFileContent content;
  for (const TextLine& line : lines) {
    if (!line.Ended) {
      content.Skipped.push_back({line.Number, "no line end: cut off at the end of the file"});
      continue;
    }
    std::string why;
    std::optional<BoardRecord> record = RecordOfJsonLine(line.Text, why);
    if (!record && why == kEventLine) continue;
    if (record) {
      content.Records.push_back(std::move(*record));
    } else {
      content.Skipped.push_back({line.Number, why});
    }
  }
  return content;
}

RecordFileContent ParseCsv(const std::vector<TextLine>& lines) {
  RecordFileContent content;
  if (lines.empty()) return content;
  // The header's names place the columns: a log of an older program, with
  // fewer columns, reads too; a column this program does not know is passed
  // over.
  std::string why;
  const auto header = CellsOfCsvLine(lines.front().Text, why);
  std::vector<const FileRecordField*> columns;
  bool hasTime = false;
  if (header) {
    for (const std::string& name : *header) {
      const FileRecordField* field = nullptr;
      for (const FileRecordField& f : kFileRecordFields) {
        if (f.Name == name) field = &f;
      }
      hasTime = hasTime || name == "time";
      columns.push_back(field);
    }
  }
  if (!header || !hasTime || !lines.front().Ended) {
    content.Skipped.push_back({lines.front().Number, "not a board log's header line (it names no time column); no "
                                                     "line of the file was read"});
    return content;
  }
  // A header that is the first columns of this version's, in its order:
  // the log of an older version, which a newer one wrote its longer
  // records to before it refused such logs. Those lines have this
  // version's columns, in its order, and read so.
  bool olderPrefix = columns.size() < std::size(kFileRecordFields);
  for (std::size_t c = 0; olderPrefix && c < columns.size(); ++c) olderPrefix = columns[c] == &kFileRecordFields[c];
  std::vector<const FileRecordField*> longer;
  for (const FileRecordField& f : kFileRecordFields) longer.push_back(&f);
  for (std::size_t n = 1; n < lines.size(); ++n) {
    const TextLine& line = lines[n];
    if (!line.Ended) {
      content.Skipped.push_back({line.Number, "no line end: cut off at the end of the file"});
      continue;
    }
    const auto cells = CellsOfCsvLine(line.Text, why);
    const bool longerRecord = cells && olderPrefix && cells->size() > columns.size() && cells->size() <= longer.size();
    const std::vector<const FileRecordField*>& placed = longerRecord ? longer : columns;
    const std::size_t count = longerRecord ? cells->size() : columns.size();
    if (cells && cells->size() != count) {
      why = std::to_string(cells->size()) + " cells, the header has " + std::to_string(columns.size());
    }
    bool ok = cells && cells->size() == count;
    BoardRecord record;
    for (std::size_t c = 0; ok && c < count; ++c) {
      if (placed[c] != nullptr) ok = SetFieldFromCell(*placed[c], (*cells)[c], record, why);
    }
    if (ok) {
      // CSV has no column of its own for the failure's line: it is the last line.
      if (record.Failure.Failed()) record.Failure.Line = record.LastLogLine;
      content.Records.push_back(std::move(record));
    } else {
      content.Skipped.push_back({line.Number, why});
    }
  }
  return content;
}

}  // namespace

RecordFileContent ParseRecordText(std::string_view text, bool csv) {
  // A byte order mark, as a spreadsheet saving CSV as UTF-8 puts it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const std::vector<TextLine> lines = LinesOfText(text);
  return csv ? ParseCsv(lines) : ParseJsonLines(lines);
}

RecordFileContent ReadRecordFile(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path file = SystemPath(path);
  if (std::filesystem::is_directory(file, ec)) throw std::runtime_error("cannot read " + path + ": it is a folder");
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    const int error = errno;
    throw std::runtime_error("cannot read " + path + ": " +
                             (error != 0 ? std::string(std::strerror(error)) : std::string("cannot open it")));
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw std::runtime_error("cannot read " + path + ": a read error");
  return ParseRecordText(text, IsCsvLogName(path));
}

RecordFileContent ReadRecordTail(const std::string& path, const std::string& since) {
  std::error_code ec;
  const std::filesystem::path file = SystemPath(path);
  if (!std::filesystem::is_regular_file(file, ec)) return {};
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec) throw std::runtime_error("cannot read " + path + ": " + ec.message());
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path + ": cannot open it");
  const bool csv = IsCsvLogName(path);
  std::string header;
  if (csv) {
    std::getline(in, header);
    header += '\n';
  }
  const std::uintmax_t bodyStart = csv ? std::min<std::uintmax_t>(header.size(), size) : 0;
  std::uintmax_t step = 256 * 1024;
  while (true) {
    const std::uintmax_t from = size - bodyStart > step ? size - step : bodyStart;
    in.clear();
    in.seekg(static_cast<std::streamoff>(from));
    std::string text(static_cast<std::size_t>(size - from), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad() || static_cast<std::size_t>(in.gcount()) != text.size()) {
      throw std::runtime_error("cannot read " + path + ": a read error");
    }
    // A step that begins inside a line: from the next whole one.
    if (from > bodyStart) {
      const std::size_t end = text.find('\n');
      text.erase(0, end == std::string::npos ? text.size() : end + 1);
    }
    RecordFileContent content = ParseRecordText(csv ? header + text : text, csv);
    const bool reachesBack = !content.Records.empty() && !content.Records.front().Time.empty() &&
                             content.Records.front().Time < since;
    if (from == bodyStart || reachesBack) return content;
    step *= 4;
  }
}

}  // namespace vireo::records
