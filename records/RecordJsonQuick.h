#pragma once

// The quick reader of a board record's JSON line: the common line, a
// record as the board log writes it, read at the speed of the bytes. It
// takes a line only when it is sure of it: well-formed UTF-8, a JSON object
// with no key twice, every field of the type the log writes, nothing after
// it. Any other line (a bad byte, a field of the wrong type, a --json
// event, JSON that is not) goes to the careful reader
// (detail::CarefulRecordOfJsonLine), which says why. One file per build:
// simdjson's On-Demand reader where Debian has it, none elsewhere (the
// Windows build: every line goes to the careful reader).

#include <cstddef>
#include <string_view>

#include "base/BoardLog.h"

namespace vireo::records {

// Bytes readable after a line's end that the quick reader may look at
// (never beyond); a reader's block keeps them.
inline constexpr std::size_t kQuickJsonPadding = 64;

// Whether the quick reader read `line` into `record` (a fresh record).
// `readable`: the bytes readable from line.data() on, at least
// line.size() + kQuickJsonPadding. False: the careful reader decides.
bool QuickRecordOfJsonLine(std::string_view line, std::size_t readable, BoardRecord& record);

}  // namespace vireo::records
