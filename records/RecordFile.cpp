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
#include "records/RecordFileFields.h"
#include "records/RecordInput.h"
#include "records/RecordJsonQuick.h"

namespace vireo::records {

namespace {

using fields::FileFieldKind;
using fields::FileRecordField;
using fields::kFileRecordFields;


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


// A line of the file, without its line end.
struct TextLine {
  std::size_t Number = 0;
  std::string_view Text;
  bool Ended = true;  // false: the file ends inside it
  std::size_t Readable = 0;  // bytes readable from Text.data() on
};

constexpr std::size_t kBlockBytes = 1024 * 1024;

}  // namespace

namespace detail {
std::optional<BoardRecord> CarefulRecordOfJsonLine(std::string_view line, std::string& why) {
  return RecordOfJsonLine(line, why);
}
}  // namespace detail

struct RecordReader::State {
  RecordBytes Bytes;
  bool Csv = false;
  std::function<void(const SkippedLine&)> Skipped;
  std::function<void()> BeforeWait;
  bool MayWait = false;

  // The bytes read and not yet taken, [Begin, End) of Block; the line being
  // looked at begins at Begin, and has no line end before Scan. Block keeps
  // kQuickJsonPadding bytes after its capacity.
  std::vector<char> Block;
  std::size_t Begin = 0;
  std::size_t End = 0;
  std::size_t Scan = 0;
  bool AtEnd = false;
  bool Discarding = false;  // inside a line longer than kLongestRecordLine
  std::size_t Number = 0;   // of the last line begun
  bool Stopped = false;     // a CSV file without the log's header: no line is read

  // CSV: the header's columns.
  bool HeaderRead = false;
  std::vector<const FileRecordField*> Columns;
  bool OlderPrefix = false;
  std::vector<const FileRecordField*> Longer;

  std::size_t Capacity() const { return Block.size() - kQuickJsonPadding; }

  void Skip(std::size_t line, std::string why) {
    if (Skipped) Skipped({line, std::move(why)});
  }

  // The next line that is not blank (LF or CR LF ends it); false at the end.
  bool NextLine(TextLine& line) {
    while (true) {
      const char* data = Block.data();
      const void* found = End > Scan ? std::memchr(data + Scan, '\n', End - Scan) : nullptr;
      if (found != nullptr || (AtEnd && Begin < End)) {
        const std::size_t end = found != nullptr ? static_cast<const char*>(found) - data : End;
        line = TextLine{++Number, std::string_view(data + Begin, end - Begin), found != nullptr,
                        Block.size() - Begin};
        Begin = Scan = found != nullptr ? end + 1 : End;
        if (Discarding || line.Text.size() > kLongestRecordLine) {
          Discarding = false;
          Skip(line.Number, "a line longer than " + std::to_string(kLongestRecordLine / (1024 * 1024)) +
                                " MiB: not a board record");
          continue;
        }
        // A byte order mark, as a spreadsheet saving CSV as UTF-8 puts it.
        if (line.Number == 1 && line.Text.substr(0, 3) == "\xEF\xBB\xBF") line.Text.remove_prefix(3);
        if (line.Ended && !line.Text.empty() && line.Text.back() == '\r') line.Text.remove_suffix(1);
        if (line.Text.empty()) continue;
        return true;
      }
      Scan = End;
      if (AtEnd) return false;
      if (End - Begin > kLongestRecordLine) {
        // Its start is let go; the line is said when its end comes.
        Discarding = true;
        Begin = Scan = End;
      }
      if (Begin > 0) {
        std::memmove(Block.data(), Block.data() + Begin, End - Begin);
        End -= Begin;
        Scan -= Begin;
        Begin = 0;
      }
      if (End == Capacity()) Block.resize(Capacity() * 2 + kQuickJsonPadding);
      if (MayWait && BeforeWait) BeforeWait();
      const std::size_t got = Bytes(Block.data() + End, Capacity() - End);
      if (got == 0) AtEnd = true;
      End += got;
    }
  }

  // The header's names place the columns: a log of an older program, with
  // fewer columns, reads too; a column this program does not know is passed
  // over. False: not a board log's header.
  bool ReadHeader(const TextLine& line) {
    std::string why;
    const auto header = CellsOfCsvLine(line.Text, why);
    bool hasTime = false;
    if (header) {
      for (const std::string& name : *header) {
        const FileRecordField* field = nullptr;
        for (const FileRecordField& f : kFileRecordFields) {
          if (f.Name == name) field = &f;
        }
        hasTime = hasTime || name == "time";
        Columns.push_back(field);
      }
    }
    if (!header || !hasTime || !line.Ended) return false;
    // A header that is the first columns of this version's, in its order:
    // the log of an older version, which a newer one wrote its longer
    // records to before it refused such logs. Those lines have this
    // version's columns, in its order, and read so.
    OlderPrefix = Columns.size() < std::size(kFileRecordFields);
    for (std::size_t c = 0; OlderPrefix && c < Columns.size(); ++c) OlderPrefix = Columns[c] == &kFileRecordFields[c];
    for (const FileRecordField& f : kFileRecordFields) Longer.push_back(&f);
    return true;
  }

  bool CsvRecord(const TextLine& line, BoardRecord& record, std::string& why) {
    const auto cells = CellsOfCsvLine(line.Text, why);
    const bool longerRecord = cells && OlderPrefix && cells->size() > Columns.size() && cells->size() <= Longer.size();
    const std::vector<const FileRecordField*>& placed = longerRecord ? Longer : Columns;
    const std::size_t count = longerRecord ? cells->size() : Columns.size();
    if (cells && cells->size() != count) {
      why = std::to_string(cells->size()) + " cells, the header has " + std::to_string(Columns.size());
    }
    bool ok = cells && cells->size() == count;
    for (std::size_t c = 0; ok && c < count; ++c) {
      if (placed[c] != nullptr) ok = SetFieldFromCell(*placed[c], (*cells)[c], record, why);
    }
    // CSV has no column of its own for the failure's line: it is the last line.
    if (ok && record.Failure.Failed()) record.Failure.Line = record.LastLogLine;
    return ok;
  }

  bool Next(BoardRecord& record) {
    TextLine line;
    while (!Stopped && NextLine(line)) {
      if (Csv && !HeaderRead) {
        HeaderRead = true;
        if (!ReadHeader(line)) {
          Skip(line.Number, "not a board log's header line (it names no time column); no line of the file was read");
          Stopped = true;
          return false;
        }
        continue;
      }
      if (!line.Ended) {
        Skip(line.Number, "no line end: cut off at the end of the file");
        continue;
      }
      BoardRecord fresh;
      std::string why;
      if (Csv) {
        if (!CsvRecord(line, fresh, why)) {
          Skip(line.Number, why);
          continue;
        }
        record = std::move(fresh);
        return true;
      }
      if (QuickRecordOfJsonLine(line.Text, line.Readable, fresh)) {
        record = std::move(fresh);
        return true;
      }
      std::optional<BoardRecord> careful = RecordOfJsonLine(line.Text, why);
      if (careful) {
        record = std::move(*careful);
        return true;
      }
      if (why != kEventLine) Skip(line.Number, why);
    }
    return false;
  }
};

RecordReader::RecordReader(RecordBytes bytes, bool csv, bool mayWait, std::size_t blockBytes)
    : state_(std::make_unique<State>()) {
  state_->Block.resize(std::clamp<std::size_t>(blockBytes, 64, kBlockBytes) + kQuickJsonPadding);
  state_->Bytes = std::move(bytes);
  state_->Csv = csv;
  state_->MayWait = mayWait;
}

RecordReader::~RecordReader() = default;

std::unique_ptr<RecordReader> RecordReader::Open(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(SystemPath(path), ec)) {
    throw std::runtime_error("cannot read " + path + ": it is a folder");
  }
  RecordInput input = OpenRecordBytes(path);
  return std::make_unique<RecordReader>(std::move(input.Bytes), IsCsvLogName(path), input.MayWait);
}

void RecordReader::OnSkipped(std::function<void(const SkippedLine&)> skipped) { state_->Skipped = std::move(skipped); }

void RecordReader::BeforeWait(std::function<void()> beforeWait) { state_->BeforeWait = std::move(beforeWait); }

bool RecordReader::Next(BoardRecord& record) { return state_->Next(record); }

namespace {

RecordFileContent ReadAll(RecordReader& reader) {
  RecordFileContent content;
  reader.OnSkipped([&content](const SkippedLine& s) { content.Skipped.push_back(s); });
  BoardRecord record;
  while (reader.Next(record)) content.Records.push_back(std::move(record));
  return content;
}

}  // namespace

RecordFileContent ParseRecordText(std::string_view text, bool csv) {
  RecordReader reader(
      [text](char* into, std::size_t most) mutable {
        const std::size_t n = std::min(most, text.size());
        std::memcpy(into, text.data(), n);
        text.remove_prefix(n);
        return n;
      },
      csv, false, text.size() + 1);
  return ReadAll(reader);
}

RecordFileContent ReadRecordFile(const std::string& path) {
  const std::unique_ptr<RecordReader> reader = RecordReader::Open(path);
  return ReadAll(*reader);
}

RecordFileContent ReadRecordTail(const std::string& path, const std::string& since, std::uintmax_t cap) {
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
  std::uintmax_t step = std::min<std::uintmax_t>(256 * 1024, std::max<std::uintmax_t>(cap, 1));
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
    if (step >= cap) {
      content.Capped = true;
      return content;
    }
    step = std::min(step * 4, cap);
  }
}

}  // namespace vireo::records
