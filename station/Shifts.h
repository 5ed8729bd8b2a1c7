#pragma once

// A line's shifts: the local times of day at which one begins
// ("06:00,14:00,22:00"), or the day (one shift, from 00:00). A station's
// counts are of the shift under way and start again at its change.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vireo::station {

using WallTime = std::chrono::system_clock::time_point;

struct ShiftPlan {
  std::vector<int> Starts;  // minutes after local midnight, ascending; empty: the day
  // "06:00,14:00,22:00", or "day".
  std::string Text() const;
};

// The shifts of `text`: "HH:MM" times parted by commas (spaces allowed
// around them), each 00:00 to 23:59, none twice; "day" (any case) is the
// day. Nothing, with `why` set, for anything else.
std::optional<ShiftPlan> ParseShifts(std::string_view text, std::string& why);

// The station's local time: the offset of local time from UTC at a moment
// (daylight saving time included).
using LocalOffset = std::function<std::chrono::seconds(WallTime)>;
// The system's own time zone.
LocalOffset SystemLocalOffset();
// A zone `minutes` east of UTC, all year (for tests).
LocalOffset FixedLocalOffset(int minutes);

// The start of the shift under way at `now`, and of the next.
WallTime ShiftStartAt(const ShiftPlan& plan, WallTime now, const LocalOffset& offset);
WallTime NextShiftStart(const ShiftPlan& plan, WallTime now, const LocalOffset& offset);

// "14:03:10" / "14:03": a moment as the station's local time of day.
std::string LocalTimeOfDay(WallTime at, const LocalOffset& offset, bool seconds);

// "2027-01-03T14:02:11.123Z", as the records write times, and back
// (nothing for a text that is no such time; the milliseconds may be left
// out).
std::string UtcText(WallTime at);
std::optional<WallTime> ParseUtcText(std::string_view text);

}  // namespace vireo::station
