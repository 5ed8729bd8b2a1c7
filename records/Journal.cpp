#include "records/Journal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/BoardLog.h"
#include "base/FileNames.h"
#include "base/FileWrites.h"
#include "records/RecordDatabase.h"
#include "records/RecordFile.h"

namespace vireo::records {

namespace {

std::string MarkPath(const std::string& journal) { return journal + ".sent"; }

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

std::uint64_t Journal::Mark() const {
  std::ifstream in(SystemPath(MarkPath(path_)), std::ios::binary);
  if (!in) return 0;  // none yet: nothing was sent
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::uint64_t offset = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), offset);
  // A mark that is not a number is as none: everything is sent again, and
  // the database keeps each record once.
  if (failed != std::errc() || end != text.data() + text.size()) return 0;
  return offset;
}

void Journal::SetMark(std::uint64_t offset) {
  const std::string text = std::to_string(offset) + "\n";
  try {
    SaveWholeFile(MarkPath(path_),
                  std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  } catch (const EFolderSyncError&) {
    // The mark is in place; a power cut may bring back the older one, which
    // only sends some records again.
  }
}

std::size_t Journal::Waiting() const {
  std::uint64_t mark = Mark();
  if (mark > FileSize(path_)) mark = 0;  // a new journal in the old one's place
  const std::string waiting = ReadFrom(path_, mark);
  auto lines = static_cast<std::size_t>(std::count(waiting.begin(), waiting.end(), '\n'));
  // A CSV journal's header line is no record.
  if (mark == 0 && lines > 0 && IsCsvLogName(path_)) --lines;
  return lines;
}

std::size_t Journal::SendWaiting(RecordDatabase& database) {
  std::uint64_t mark = Mark();
  if (mark > FileSize(path_)) mark = 0;
  const std::string waiting = ReadFrom(path_, mark);
  const bool csv = IsCsvLogName(path_);
  const std::string header = csv ? CsvHeaderOf(path_) : std::string();
  std::size_t sent = 0;
  std::size_t begin = 0;
  // The mark moves after a few records at a time: each move is a file
  // written whole.
  std::size_t unmarked = 0;
  for (std::size_t end = waiting.find('\n'); end != std::string::npos; end = waiting.find('\n', begin)) {
    std::string_view line(waiting.data() + begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool headerLine = csv && mark + begin == 0;
    begin = end + 1;
    if (headerLine || line.empty()) continue;
    RecordFileContent read =
        csv ? ParseRecordText(header + "\r\n" + std::string(line) + "\r\n", true) : ParseRecordText(std::string(line) + "\n", false);
    for (BoardRecord& record : read.Records) {
      if (record.RecordId.empty()) record.RecordId = RecordIdOfBytes(line);
      database.Insert(record);
      ++sent;
      ++unmarked;
    }
    if (unmarked >= 16) {
      SetMark(mark + begin);
      unmarked = 0;
    }
  }
  if (begin > 0) SetMark(mark + begin);
  return sent;
}

}  // namespace vireo::records
