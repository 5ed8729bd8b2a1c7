#pragma once

// The shift that the line's page shows, as the station defines it (read and
// reckoned by station/Shifts.h, the station's own code):
// [Station] Shifts=06:00,14:00,22:00 (each shift from its start, local time,
// to the next one's), --shift-start HH:MM, or by default the day (00:00).

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "records/LineView.h"

namespace vireo::cli {

struct ShiftStarts {
  std::vector<int> Minutes;  // minutes after local midnight, ascending; never empty
  std::string Text;          // "06:00,14:00,22:00", or "day"
};

// "06:00,14:00,22:00" (any order, spaces allowed), or empty for the day;
// nothing, and why in `why`, when a start is not HH:MM or comes twice.
std::optional<ShiftStarts> ParseShiftStarts(const std::string& text, std::string& why);

// The shift that `now` is in: from the last start at or before it to the
// next one, in UTC (ISO 8601 with ms), its Shifts set to `starts.Text`.
records::LineSpan CurrentShift(const ShiftStarts& starts, std::time_t now);

}  // namespace vireo::cli
