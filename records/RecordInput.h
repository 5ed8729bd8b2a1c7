#pragma once

// A record file's bytes as they come: one read of the system a call, which
// gives what there is (a FIFO's writer's last lines) rather than waiting
// for a whole block. One file per system.

#include <string>

#include "records/RecordFile.h"

namespace vireo::records {

struct RecordInput {
  RecordBytes Bytes;
  bool MayWait = false;  // a FIFO, a pipe, a terminal: a read waits for a writer
};

// Opens `path` for reading. Throws std::runtime_error "cannot read PATH:
// WHY"; the bytes' reads throw it too.
RecordInput OpenRecordBytes(const std::string& path);

}  // namespace vireo::records
