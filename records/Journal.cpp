#include "records/Journal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>
#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/BoardLog.h"
#include "base/Exception.h"
#include "base/Sha256.h"
#include "base/FileNames.h"
#include "base/FileWrites.h"
#include "records/RecordDatabase.h"
#include "records/RecordFile.h"

namespace vireo::records {

namespace {

std::string MarkPath(const std::string& journal) { return journal + ".sent"; }

// Held while a mark is read and while one is put in place. On Windows a
// file that is open cannot be replaced: the sender's MoveFileExW onto the
// mark fails (access denied) while a port's thread reads it for the serial
// numbers' settling (WaitingPassed), and the round fails, its records are
// sent again and the database is said lost and back. One for every journal
// of the program (a mark is a small file, read and written in a moment).
std::mutex& MarkFile() {
  static std::mutex held;
  return held;
}

// The bytes of `path` from `offset` to its end; empty when it is shorter.
std::string ReadFrom(const std::string& path, std::uint64_t offset) {
  std::ifstream in(SystemPath(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the journal " + path);
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(in.tellg());
  if (size <= offset) return {};
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(size - offset, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!in) throw std::runtime_error("cannot read the journal " + path);
  return bytes;
}

std::uint64_t FileSize(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(SystemPath(path), error);
  if (error) throw std::runtime_error("cannot read the journal " + path + " (" + error.message() + ")");
  return size;
}

// The first line of a CSV journal, its header, without its line end.
std::string CsvHeaderOf(const std::string& path) {
  std::ifstream in(SystemPath(path), std::ios::binary);
  std::string header;
  std::getline(in, header);
  if (!header.empty() && header.back() == '\r') header.pop_back();
  return header;
}

}  // namespace

std::string DefaultJournalPath() {
#ifdef _WIN32
  const char* local = std::getenv("LOCALAPPDATA");
  if (local == nullptr || *local == '\0') return {};
  return std::string(local) + "\\VireoBootLoader\\journal.jsonl";
#else
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
    return std::string(state) + "/vireo-boot/journal.jsonl";
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') return {};
  return std::string(home) + "/.local/state/vireo-boot/journal.jsonl";
#endif
}

bool MakeJournalFolder(const std::string& path, std::string& error) {
  const std::filesystem::path folder = SystemPath(path).parent_path();
  if (folder.empty()) return true;
  std::error_code failed;
  std::filesystem::create_directories(folder, failed);
  if (failed) {
    error = "cannot make the folder " + Utf8Name(folder) + " (" + failed.message() + ")";
    return false;
  }
  return true;
}

Journal::Journal(std::string path) : path_(std::move(path)) {}

namespace {

constexpr std::string_view kMarkFirstLine = "vireo-journal-mark 2";
constexpr std::size_t kRecordIdMost = 36;  // a UUID's, what the database keys

// The identity of the journal at `path` (see Journal.h): the SHA-256 of its
// bytes up to the end of its first record's line; empty when it holds no
// whole record line yet. None when it cannot be read.
std::optional<std::string> IdentityOf(const std::string& path, bool csv) {
  std::ifstream in(SystemPath(path), std::ios::binary);
  if (!in) return std::nullopt;
  constexpr std::size_t kMost = 1u << 20;  // a first record longer than this names no journal
  std::string start;
  std::size_t ends = 0;
  std::size_t end = 0;
  std::array<char, 16384> chunk{};
  while (start.size() < kMost && in.read(chunk.data(), chunk.size()).gcount() > 0) {
    const std::size_t from = start.size();
    start.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    for (std::size_t i = from; i < start.size(); ++i) {
      if (start[i] == '\n' && ++ends == (csv ? 2u : 1u)) {
        end = i + 1;
        break;
      }
    }
    if (end > 0) break;
  }
  if (end == 0) return std::string();
  return Sha256Hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(start.data()), end));
}

// Whether `offset` may be a mark of the file at `path`: within it, just past
// a line end (or its start).
bool EndsALine(const std::string& path, std::uint64_t offset) {
  if (offset == 0) return true;
  std::ifstream in(SystemPath(path), std::ios::binary);
  if (!in) return false;
  in.seekg(static_cast<std::streamoff>(offset - 1));
  char last = 0;
  return static_cast<bool>(in.get(last)) && last == '\n';
}

struct MarkEntry {
  bool Current = true;  // "journal": the journal at the path when it was written; "before": one rotated away
  std::string Identity;
  std::uint64_t Offset = 0;
};

struct MarkContent {
  std::vector<MarkEntry> Entries;
  std::optional<std::uint64_t> Older;  // a bare offset of an older version
};

std::optional<std::uint64_t> NumberOf(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || failed != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A mark that cannot be read, or reads as no mark, is none: everything is
// sent again, and the database keeps each record once.
MarkContent ReadMark(const std::string& journal) {
  MarkContent mark;
  std::vector<std::string> lines;
  {
    const std::lock_guard<std::mutex> held(MarkFile());
    std::ifstream in(SystemPath(MarkPath(journal)), std::ios::binary);
    if (!in) return mark;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
  }
  if (lines.empty()) return mark;
  if (lines[0] != kMarkFirstLine) {
    if (lines.size() == 1) mark.Older = NumberOf(lines[0]);
    return mark;
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::istringstream fields(lines[i]);
    std::string kind, identity, offset, more;
    fields >> kind >> identity >> offset;
    const std::optional<std::uint64_t> number = NumberOf(offset);
    if ((kind != "journal" && kind != "before") || identity.size() != 64 || !number || (fields >> more)) return {};
    mark.Entries.push_back({kind == "journal", identity, *number});
  }
  return mark;
}

// Whether `text` is a date as logrotate's dateext writes one: digits, at
// least 6 (-%Y%m, the default -%Y%m%d, -%Y%m%d%H, -%s), with "-" or "_"
// between them.
bool IsRotationDate(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  std::size_t digits = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c != '-' && c != '_') {
      return false;
    }
  }
  return digits >= 6;
}

bool IsRotationNumber(std::string_view text) {
  return !text.empty() && text.size() <= 6 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `other` is a name logrotate gives the journal `name` when it
// rotates it: journal.jsonl.1; journal.1.jsonl (its "extension"); with
// dateext journal.jsonl-20270102 and journal-20270102.jsonl. Another
// station's journal beside it (journal-lab.jsonl, journal30.jsonl) is none.
bool IsRotatedName(std::string_view other, std::string_view name) {
  const std::size_t dot = name.find('.');
  const std::string_view stem = name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  if (other.size() > name.size() + 1 && other.starts_with(name)) {
    const std::string_view rest = other.substr(name.size() + 1);
    if (other[name.size()] == '.') return IsRotationNumber(rest);
    if (other[name.size()] == '-') return IsRotationDate(rest);
  }
  if (other.size() > stem.size() + ext.size() + 1 && other.starts_with(stem) && other.ends_with(ext)) {
    const std::string_view rest = other.substr(stem.size() + 1, other.size() - stem.size() - 1 - ext.size());
    if (other[stem.size()] == '.') return IsRotationNumber(rest);
    if (other[stem.size()] == '-') return IsRotationDate(rest);
  }
  return false;
}

// The number logrotate gave the rotated name `other` of `name`
// (journal.jsonl.2, journal.2.jsonl: 2); none for a date's name.
std::optional<std::uint64_t> RotationNumberOf(std::string_view other, std::string_view name) {
  const std::size_t dot = name.find('.');
  const std::string_view stem = name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  std::string_view number;
  if (other.size() > name.size() + 1 && other.starts_with(name) && other[name.size()] == '.') {
    number = other.substr(name.size() + 1);
  } else if (other.size() > stem.size() + ext.size() + 1 && other.starts_with(stem) && other.ends_with(ext) &&
             other[stem.size()] == '.') {
    number = other.substr(stem.size() + 1, other.size() - stem.size() - 1 - ext.size());
  }
  if (!IsRotationNumber(number)) return std::nullopt;
  std::uint64_t value = 0;
  std::from_chars(number.data(), number.data() + number.size(), value);
  return value;
}

// A file beside the journal that is it rotated away: a name logrotate gives
// it (above).
struct Beside {
  std::string Path;
  std::string Identity;
  std::filesystem::file_time_type Time;
  std::optional<std::uint64_t> Number;  // logrotate's number in its name
};

// The files beside `journal` (itself and the marks left out), each with its
// identity; those that cannot be read are passed over. Throws
// std::runtime_error when the folder cannot be listed (a journal rotated
// away there may wait).
std::vector<Beside> FilesBeside(const std::string& journal, bool csv) {
  const std::filesystem::path path = SystemPath(journal);
  const std::string name = Utf8Name(path.filename());
  const std::filesystem::path where = path.parent_path().empty() ? "." : path.parent_path();
  std::vector<Beside> files;
  std::error_code failed;
  const auto cannotList = [&] {
    return std::runtime_error("cannot read the folder " + Utf8Name(where) + " of the journal " + journal + " (" +
                              failed.message() + ")");
  };
  std::filesystem::directory_iterator folder(where, failed);
  if (failed) throw cannotList();
  for (; folder != std::filesystem::directory_iterator(); folder.increment(failed)) {
    const std::filesystem::directory_entry& entry = *folder;
    const std::string other = Utf8Name(entry.path().filename());
    if (!IsRotatedName(other, name)) continue;
    std::error_code notFile;
    if (!entry.is_regular_file(notFile)) continue;
    const std::string otherPath = Utf8Name(entry.path());
    std::optional<std::string> identity = IdentityOf(otherPath, csv);
    std::error_code noTime;
    const std::filesystem::file_time_type time = entry.last_write_time(noTime);
    if (!identity || noTime) continue;
    files.push_back({otherPath, std::move(*identity), time, RotationNumberOf(other, name)});
  }
  if (failed) throw cannotList();  // a read error in the listing ends it
  return files;
}

// The time of the board's record on the first line of the file at `path`
// (after the header in CSV); none when that line is no record (a file
// compressed, one written by hand), which is no rotated journal.
std::optional<std::string> FirstRecordTime(const std::string& path, bool csv) {
  // (Its identity found its first record's line end within 1 MiB.)
  std::ifstream in(SystemPath(path), std::ios::binary);
  std::string text;
  std::string line;
  for (int lines = csv ? 2 : 1; lines > 0 && std::getline(in, line); --lines) text += line + "\n";
  const RecordFileContent read = ParseRecordText(text, csv);
  if (read.Records.empty()) return std::nullopt;
  return read.Records.front().Time;
}

bool StartsWithARecord(const std::string& path, bool csv) { return FirstRecordTime(path, csv).has_value(); }

// The whole lines of `bytes` (from the offset `at` of its file), each with
// the offset just past it.
template <class Each>
void EachLine(const std::string& bytes, Each each) {
  std::size_t begin = 0;
  for (std::size_t end = bytes.find('\n'); end != std::string::npos; end = bytes.find('\n', begin)) {
    std::string_view line(bytes.data() + begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t lineBegin = begin;
    begin = end + 1;
    each(line, lineBegin, begin);
  }
}

// The record of one journal line (none when it is no record).
RecordFileContent RecordsOfLine(std::string_view line, const std::string& header, bool csv) {
  return csv ? ParseRecordText(header + "\r\n" + std::string(line) + "\r\n", true)
             : ParseRecordText(std::string(line) + "\n", false);
}

}  // namespace

std::vector<std::string> RotatedJournals(const std::string& journal) {
  const bool csv = IsCsvLogName(journal);
  std::vector<Beside> files = FilesBeside(journal, csv);
  std::erase_if(files, [&](const Beside& file) { return file.Identity.empty() || !StartsWithARecord(file.Path, csv); });
  std::sort(files.begin(), files.end(), [](const Beside& a, const Beside& b) {
    return a.Time != b.Time ? a.Time > b.Time : a.Path < b.Path;  // journal.1 before journal.2
  });
  std::vector<std::string> paths;
  for (const Beside& file : files) paths.push_back(file.Path);
  return paths;
}

std::vector<Journal::Part> Journal::Plan(std::vector<std::string>* notes) const {
  const bool csv = IsCsvLogName(path_);
  const std::optional<std::string> current = IdentityOf(path_, csv);
  if (!current) throw std::runtime_error("cannot read the journal " + path_);
  const std::uint64_t size = FileSize(path_);
  const MarkContent mark = ReadMark(path_);
  std::vector<Part> parts;
  std::optional<std::uint64_t> from;
  // The folder is looked at once, and only when the journal was rotated
  // since the mark was written (the mark names another journal).
  std::optional<std::vector<Beside>> beside;
  bool rotated = false;
  std::vector<Beside> marked;  // the files the mark names, found beside
  for (const MarkEntry& entry : mark.Entries) {
    if (!current->empty() && entry.Identity == *current) {
      if (entry.Offset <= size && EndsALine(path_, entry.Offset)) from = entry.Offset;
      continue;
    }
    rotated = true;
    if (!beside) beside = FilesBeside(path_, csv);
    const auto found = std::find_if(beside->begin(), beside->end(),
                                    [&](const Beside& file) { return file.Identity == entry.Identity; });
    if (found == beside->end()) {
      // A journal the mark was written for, gone from beside this one (moved
      // away with its mark left behind): its records past the mark are
      // not here to send. One that was rotated away and sent to its end
      // before is passed over without a word.
      if (entry.Current && notes != nullptr) {
        notes->push_back("vireo-boot: the journal's mark " + MarkPath(path_) + " was written for another journal, " +
                         "not beside it now (moved away?); its records past the mark go to the database with " +
                         "`vireo-boot db sync --log FILE` naming it. " + path_ + " is sent from its start\n");
      }
      continue;
    }
    std::uint64_t offset = entry.Offset;
    if (offset > FileSize(found->Path) || !EndsALine(found->Path, offset)) offset = 0;
    parts.push_back({found->Path, entry.Identity, offset});
    marked.push_back(*found);
  }
  // No mark (none written yet: the database away since the journal's first
  // record; or one that reads as none): every journal rotated away beside
  // this one waits whole, as this one does from its start.
  const bool unmarked = mark.Entries.empty() && !mark.Older;
  if (unmarked) {
    rotated = true;
    beside = FilesBeside(path_, csv);
  }
  if (rotated) {
    // Rotated more than once since: the files that came after one the mark
    // names, which no mark has named, go whole, oldest first. Which came
    // after is told by what no clock moves: logrotate's numbers when both
    // names have one (journal.jsonl.1 came after journal.jsonl.2), else the
    // time of the first record each holds; a file of the same time goes too
    // (the database keeps a record sent twice once). When no file the mark
    // names is beside any more, the files written since the mark's own time
    // (the last send) go.
    std::optional<std::filesystem::file_time_type> markTime;
    if (marked.empty() && !unmarked) {
      std::error_code noTime;
      const std::lock_guard<std::mutex> held(MarkFile());
      const std::filesystem::file_time_type time =
          std::filesystem::last_write_time(SystemPath(MarkPath(path_)), noTime);
      if (!noTime) markTime = time;
    }
    std::vector<std::optional<std::string>> markedFirst;
    for (const Beside& file : marked) markedFirst.push_back(FirstRecordTime(file.Path, csv));
    struct After {
      Beside File;
      std::string First;  // its first record's time
    };
    std::vector<After> after;
    for (const Beside& file : *beside) {
      const auto named = [&](const std::string& identity) {
        return identity == *current ||
               std::any_of(mark.Entries.begin(), mark.Entries.end(),
                           [&](const MarkEntry& entry) { return entry.Identity == identity; }) ||
               std::any_of(after.begin(), after.end(), [&](const After& taken) { return taken.File.Identity == identity; });
      };
      if (file.Identity.empty() || named(file.Identity)) continue;
      const std::optional<std::string> first = FirstRecordTime(file.Path, csv);
      if (!first) continue;
      bool later = unmarked || (markTime && file.Time >= *markTime);
      for (std::size_t m = 0; m < marked.size() && !later; ++m) {
        if (file.Number && marked[m].Number) {
          later = *file.Number < *marked[m].Number;
        } else if (markedFirst[m]) {
          later = *first >= *markedFirst[m];
        } else {
          later = file.Time >= marked[m].Time;
        }
      }
      if (later) after.push_back({file, *first});
    }
    // (The order is the database's order only: each goes whole whatever it is.)
    std::sort(after.begin(), after.end(), [](const After& a, const After& b) {
      const std::uint64_t aNumber = a.File.Number.value_or(0), bNumber = b.File.Number.value_or(0);
      if (a.First != b.First) return a.First < b.First;
      return aNumber != bNumber ? aNumber > bNumber : a.File.Path > b.File.Path;  // journal.2 before journal.1
    });
    for (const After& file : after) parts.push_back({file.File.Path, file.File.Identity, 0});
  }
  if (!from && mark.Older && *mark.Older <= size && EndsALine(path_, *mark.Older)) from = mark.Older;
  parts.push_back({path_, *current, from.value_or(0)});
  return parts;
}

Journal::Read Journal::PlanAndRead(std::vector<std::string>* notes) const {
  // The plan names each file by its path and identity, and the bytes are
  // read by path after: a rotation in between (journal.jsonl renamed to
  // journal.jsonl.1, or copied and emptied) would read another file from an
  // offset of this one's. Each file's identity is looked at again after its
  // bytes are read; when one changed, it is all planned again.
  const bool csv = IsCsvLogName(path_);
  for (int attempt = 1;; ++attempt) {
    std::vector<std::string> these;
    Read read{Plan(notes != nullptr ? &these : nullptr), {}};
    bool same = true;
    std::string why;
    try {
      for (const Part& part : read.Parts) read.Bytes.push_back(ReadFrom(part.Path, part.From));
    } catch (const std::runtime_error& e) {
      same = false;  // a file the plan named gone (rotated on)
      why = e.what();
    }
    for (std::size_t i = 0; same && i < read.Parts.size(); ++i) {
      const Part& part = read.Parts[i];
      same = part.Identity.empty() || IdentityOf(part.Path, csv) == part.Identity;
    }
    if (same) {
      if (notes != nullptr) notes->insert(notes->end(), these.begin(), these.end());
      return read;
    }
    if (attempt == 3) {
      throw std::runtime_error(why.empty() ? "the journal " + path_ + " changed while it was read (rotated?)" : why);
    }
  }
}

void Journal::SetMark(const std::vector<Part>& sent) {
  std::string text = std::string(kMarkFirstLine) + "\n";
  for (const Part& part : sent) {
    if (part.Identity.empty()) continue;
    text += std::string(part.Path == path_ ? "journal " : "before ") + part.Identity + " " + std::to_string(part.From) +
            "\n";
  }
  try {
    const std::lock_guard<std::mutex> held(MarkFile());
    SaveWholeFile(MarkPath(path_),
                  std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  } catch (const EFolderSyncError&) {
    // The mark is in place; a power cut may bring back the older one, which
    // only sends some records again.
  } catch (const Exception& e) {
    throw std::runtime_error(std::string("cannot write the journal's mark: ") + e.what());
  }
}

std::size_t Journal::Waiting() const {
  const bool csv = IsCsvLogName(path_);
  std::size_t lines = 0;
  const Read read = PlanAndRead(nullptr);
  for (std::size_t i = 0; i < read.Parts.size(); ++i) {
    const Part& part = read.Parts[i];
    const std::string& waiting = read.Bytes[i];
    std::size_t these = static_cast<std::size_t>(std::count(waiting.begin(), waiting.end(), '\n'));
    // A CSV journal's header line is no record.
    if (part.From == 0 && these > 0 && csv) --these;
    lines += these;
  }
  return lines;
}

std::set<std::string> Journal::WaitingPassed() const {
  const bool csv = IsCsvLogName(path_);
  std::set<std::string> passed;
  const Read read = PlanAndRead(nullptr);
  for (std::size_t i = 0; i < read.Parts.size(); ++i) {
    const Part& part = read.Parts[i];
    const std::string& waiting = read.Bytes[i];
    const std::string header = csv ? CsvHeaderOf(part.Path) : std::string();
    EachLine(waiting, [&](std::string_view line, std::size_t begin, std::size_t) {
      if ((csv && part.From + begin == 0) || line.empty()) return;
      for (const BoardRecord& record : RecordsOfLine(line, header, csv).Records) {
        if (!record.RecordId.empty() && record.Outcome == "passed") passed.insert(record.RecordId);
      }
    });
  }
  return passed;
}

std::vector<std::string> Journal::TakeNotes() { return std::exchange(notes_, {}); }

std::size_t Journal::SendWaiting(RecordDatabase& database) {
  const bool csv = IsCsvLogName(path_);
  std::vector<std::string> notes;
  Read read = PlanAndRead(&notes);
  std::vector<Part>& parts = read.Parts;
  for (std::string& note : notes) {
    if (std::find(told_.begin(), told_.end(), note) == told_.end()) {
      told_.push_back(note);
      notes_.push_back(std::move(note));
    }
  }
  std::size_t sent = 0;
  bool moved = false;
  // The mark moves after a few records at a time: each move is a file
  // written whole.
  std::size_t unmarked = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    Part& part = parts[i];
    const std::uint64_t mark = part.From;
    const std::string& waiting = read.Bytes[i];
    const std::string header = csv ? CsvHeaderOf(part.Path) : std::string();
    EachLine(waiting, [&](std::string_view line, std::size_t begin, std::size_t next) {
      const bool headerLine = csv && mark + begin == 0;
      if (!headerLine && !line.empty()) {
        RecordFileContent read = RecordsOfLine(line, header, csv);
        for (BoardRecord& record : read.Records) {
          // One longer than a UUID (a journal written by hand or by
          // another tool) the database cannot key: refused, it would hold
          // up every record after it.
          if (record.RecordId.empty() || record.RecordId.size() > kRecordIdMost) {
            record.RecordId = RecordIdOfBytes(line);
          }
          database.Insert(record);
          ++sent;
          ++unmarked;
        }
      }
      part.From = mark + next;
      moved = true;
      if (unmarked >= 16) {
        SetMark(parts);
        unmarked = 0;
      }
    });
  }
  // A journal rotated away and sent to its end stays in the mark until this
  // one holds a record (from then on every append goes here), so that a
  // record that went there in the moment of the rotation is sent too.
  const bool settled = parts.back().From > 0 && !parts.back().Identity.empty();
  if (parts.size() > 1 && settled) {
    parts.erase(parts.begin(), parts.end() - 1);
    moved = true;
  }
  if (moved || parts.size() > 1 || ReadMark(path_).Older) SetMark(parts);
  return sent;
}

}  // namespace vireo::records
