#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/RegionBuffer.h"

namespace vireo {

// Files of this size or more are outside what the device's tools handle:
// sizes and offsets are 32-bit values.
constexpr std::uint64_t kMaxFileSize = 0x80000000ull;  // 2 GiB

// Reads a whole plain file into memory, opened for reading only and without
// waiting (base/FileReads.h): a FIFO in its place is refused at once.
// Throws EFOpenError ("Cannot open file %s") when it cannot be opened (missing,
// a folder, no access), Exception ("Cannot open file %s (a FIFO, not a plain
// file)") for a FIFO, a device, a link to nothing or one that loops, or a
// read the stop hook ended (a Ctrl-C), EReadError when it cannot be read to
// its end, and Exception when it is 2 GiB or larger (not read).
RegionBuffer LoadWholeFile(const std::string& path);

// Writing files: base/FileWrites.h.

}  // namespace vireo
