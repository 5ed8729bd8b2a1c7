#pragma once

// Board records read back from a board log or journal: JSON lines, or CSV
// with its header line (base/BoardLog.h writes both).

#include <cstddef>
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

struct RecordFileContent {
  std::vector<BoardRecord> Records;
  std::vector<SkippedLine> Skipped;
};

// The records of `text`, a whole file's content; CSV when `csv` (the first
// line is the header, whose names place the columns), JSON lines otherwise.
// A CSV cell neutralised on writing ("'=...") is read back as written.
RecordFileContent ParseRecordText(std::string_view text, bool csv);

// Reads `path` (CSV when its name ends in ".csv"). Throws std::runtime_error
// naming the file when it cannot be read.
RecordFileContent ReadRecordFile(const std::string& path);

// The records of `path` that may have ended at or after `since` (a time as
// records hold it, "2027-01-03T06:00:00.000Z"), oldest first, and maybe a
// few before it: only the file's tail is read, back in growing steps from
// its end until a record older than `since` or the file's start (a journal
// is appended in time order). A line cut off or foreign is skipped. A file
// that is missing, or is no regular file, holds none; one that cannot be
// read throws std::runtime_error naming it.
RecordFileContent ReadRecordTail(const std::string& path, const std::string& since);

}  // namespace vireo::records
