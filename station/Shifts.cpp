#include "station/Shifts.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/BoardLog.h"

namespace vireo::station {

namespace {

using namespace std::chrono;

std::string HourMinute(int minutes) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d", minutes / 60 % 24, minutes % 60);
  return text;
}

std::string_view ShiftTextTrimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool TwoDigits(std::string_view text, int& value) {
  if (text.size() != 2 || text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') return false;
  value = (text[0] - '0') * 10 + (text[1] - '0');
  return true;
}

// The candidates' local day and the shift starts around `now`: every start
// of yesterday, today and tomorrow, in UTC, ascending.
std::vector<WallTime> StartsAround(const ShiftPlan& plan, WallTime now, const LocalOffset& offset) {
  const std::vector<int> starts = plan.Starts.empty() ? std::vector<int>{0} : plan.Starts;
  const auto nowOffset = offset(now);
  const sys_days today = floor<days>(now + nowOffset);
  std::vector<WallTime> all;
  for (int day = -1; day <= 1; ++day) {
    for (const int start : starts) {
      const WallTime local = today + days(day) + minutes(start);
      // The offset of the moment itself (a shift that begins after a change
      // of daylight saving time has the new offset).
      const WallTime first = local - nowOffset;
      all.push_back(local - offset(first));
    }
  }
  std::sort(all.begin(), all.end());
  return all;
}

}  // namespace

std::string ShiftPlan::Text() const {
  if (Starts.empty()) return "day";
  std::string text;
  for (const int start : Starts) text += (text.empty() ? "" : ",") + HourMinute(start);
  return text;
}

std::optional<ShiftPlan> ParseShifts(std::string_view text, std::string& why) {
  const std::string_view whole = ShiftTextTrimmed(text);
  std::string lower(whole);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "day") return ShiftPlan{};
  ShiftPlan plan;
  std::string_view rest = whole;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = ShiftTextTrimmed(rest.substr(0, comma));
    int hours = 0;
    int mins = 0;
    if (item.size() != 5 || item[2] != ':' || !TwoDigits(item.substr(0, 2), hours) ||
        !TwoDigits(item.substr(3, 2), mins) || hours > 23 || mins > 59) {
      why = "shift start \"" + std::string(item) + "\" is no time of day HH:MM (00:00 to 23:59) in \"" +
            std::string(whole) + "\"";
      return std::nullopt;
    }
    const int start = hours * 60 + mins;
    if (std::find(plan.Starts.begin(), plan.Starts.end(), start) != plan.Starts.end()) {
      why = "shift start " + HourMinute(start) + " is given twice in \"" + std::string(whole) + "\"";
      return std::nullopt;
    }
    plan.Starts.push_back(start);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::sort(plan.Starts.begin(), plan.Starts.end());
  return plan;
}

LocalOffset SystemLocalOffset() {
  return [](WallTime at) {
    const std::time_t t = system_clock::to_time_t(at);
    std::tm local{};
#ifdef _WIN32
    if (localtime_s(&local, &t) != 0) return seconds(0);
#else
    if (localtime_r(&t, &local) == nullptr) return seconds(0);
#endif
    const sys_days day = year(local.tm_year + 1900) / month(static_cast<unsigned>(local.tm_mon + 1)) / local.tm_mday;
    const sys_seconds asUtc = day + hours(local.tm_hour) + minutes(local.tm_min) + seconds(local.tm_sec);
    return seconds(asUtc.time_since_epoch().count() - static_cast<long long>(t));
  };
}

LocalOffset FixedLocalOffset(int minutesEast) {
  return [minutesEast](WallTime) { return seconds(minutesEast * 60LL); };
}

WallTime ShiftStartAt(const ShiftPlan& plan, WallTime now, const LocalOffset& offset) {
  const std::vector<WallTime> starts = StartsAround(plan, now, offset);
  WallTime found = starts.front();
  for (const WallTime start : starts) {
    if (start <= now) found = start;
  }
  return found;
}

WallTime NextShiftStart(const ShiftPlan& plan, WallTime now, const LocalOffset& offset) {
  for (const WallTime start : StartsAround(plan, now, offset)) {
    if (start > now) return start;
  }
  return now + hours(24);
}

std::string LocalTimeOfDay(WallTime at, const LocalOffset& offset, bool withSeconds) {
  const auto local = floor<seconds>(at + offset(at));
  const hh_mm_ss time{local - floor<days>(local)};
  char text[16];
  if (withSeconds) {
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  } else {
    std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()));
  }
  return text;
}

std::string UtcText(WallTime at) { return UtcTimestamp(at); }

std::optional<WallTime> ParseUtcText(std::string_view text) {
  // 2027-01-03T14:02:11Z or 2027-01-03T14:02:11.123Z
  const auto digits = [&](std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      value = value * 10 + (text[i] - '0');
    }
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  if (text.size() < 20 || !digits(0, 4, y) || text[4] != '-' || !digits(5, 2, mo) || text[7] != '-' ||
      !digits(8, 2, d) || text[10] != 'T' || !digits(11, 2, h) || text[13] != ':' || !digits(14, 2, mi) ||
      text[16] != ':' || !digits(17, 2, s)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  if (text[at] == '.') {
    if (!digits(at + 1, 3, ms)) return std::nullopt;
    at += 4;
  }
  if (at + 1 != text.size() || text[at] != 'Z') return std::nullopt;
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return WallTime(sys_days(date) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms));
}

}  // namespace vireo::station
