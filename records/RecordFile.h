#pragma once

// Board records read back from a board log or journal: JSON lines, or CSV
// with its header line (base/BoardLog.h writes both). A file is read as a
// stream, a block at a time: a log of years reads in the memory of one
// block, and a reader takes each record as its line comes (a FIFO, a log
// still being written).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/BoardLog.h"

namespace vireo::records {

// A line that is not a record (a line cut off by a crash, a foreign line):
// where it is and why; such lines are skipped, never fatal.
struct SkippedLine {
  std::size_t Line = 0;  // from 1
  std::string Why;
};

// The longest line read as a record: a longer one (a file that is no log,
// with no line end for gigabytes) is skipped to its end, never held whole.
inline constexpr std::size_t kLongestRecordLine = 16 * 1024 * 1024;

// The bytes of a file as they come: up to `most` into `into`, what there
// is now (a FIFO gives what was written); 0 at the file's end. Throws
// std::runtime_error on a read error.
using RecordBytes = std::function<std::size_t(char* into, std::size_t most)>;

// Reads records from bytes, line by line; CSV when `csv` (the first line is
// the header, whose names place the columns), JSON lines otherwise. A CSV
// cell neutralised on writing ("'=...") is read back as written. A byte
// order mark at the start (as a spreadsheet saving CSV as UTF-8 puts it) is
// passed over.
class RecordReader {
 public:
  // `mayWait`: a read of the bytes may wait for them (a FIFO, a pipe; not a
  // file on a disk). `blockBytes`: the block's first size (it grows for a
  // longer line); a short text is read in a block of its size.
  RecordReader(RecordBytes bytes, bool csv, bool mayWait = false, std::size_t blockBytes = 1024 * 1024);
  ~RecordReader();
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Opens `path` (CSV when its name ends in ".csv"). Throws
  // std::runtime_error naming the file when it cannot be opened.
  static std::unique_ptr<RecordReader> Open(const std::string& path);

  // Called with each line that is not a record, as it is met.
  void OnSkipped(std::function<void(const SkippedLine&)> skipped);
  // Called before each read of bytes that may wait for them (a FIFO): what
  // was made of the lines before can be shown first.
  void BeforeWait(std::function<void()> beforeWait);

  // The next record; false at the end of the bytes. Throws
  // std::runtime_error (the bytes' read error).
  bool Next(BoardRecord& record);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct RecordFileContent {
  std::vector<BoardRecord> Records;
  std::vector<SkippedLine> Skipped;
  // ReadRecordTail stopped at its cap before a record older than its time.
  bool Capped = false;
};

// The records of `text`, a whole file's content, as RecordReader reads them.
RecordFileContent ParseRecordText(std::string_view text, bool csv);

// Reads the whole of `path` (CSV when its name ends in ".csv"). Throws
// std::runtime_error naming the file when it cannot be read.
RecordFileContent ReadRecordFile(const std::string& path);

namespace detail {
// A JSON line as the careful reader takes it (nlohmann's parser): the
// record, or none with why (`kEventLine` for a --json event). The quick
// reader (RecordJsonQuick.h) gives the same record for every line it takes.
std::optional<BoardRecord> CarefulRecordOfJsonLine(std::string_view line, std::string& why);
}  // namespace detail

// The records of `path` that may have ended at or after `since` (a time as
// records hold it, "2027-01-03T06:00:00.000Z"), oldest first, and maybe a
// few before it: only the file's tail is read, back in growing steps from
// its end until a record older than `since` or the file's start (a journal
// is appended in time order). A line cut off or foreign is skipped. A file
// that is missing, or is no regular file, holds none; one that cannot be
// read throws std::runtime_error naming it. At most the last `cap` bytes are
// read (one huge line, garbage: no record says where to stop); then Capped.
inline constexpr std::uintmax_t kRecordTailCap = 64 * 1024 * 1024;
RecordFileContent ReadRecordTail(const std::string& path, const std::string& since,
                                 std::uintmax_t cap = kRecordTailCap);

}  // namespace vireo::records
