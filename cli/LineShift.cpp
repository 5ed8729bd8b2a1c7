#include "cli/LineShift.h"

#include <algorithm>
#include <cstdio>

namespace vireo::cli {

namespace {

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::tm Local(std::time_t when) {
  std::tm out{};
#ifdef _WIN32
  localtime_s(&out, &when);
#else
  localtime_r(&when, &out);
#endif
  return out;
}

std::string UtcText(std::time_t when) {
  std::tm out{};
#ifdef _WIN32
  gmtime_s(&out, &when);
#else
  gmtime_r(&when, &out);
#endif
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", out.tm_year + 1900, out.tm_mon + 1,
                out.tm_mday, out.tm_hour, out.tm_min, out.tm_sec);
  return text;
}

}  // namespace

std::optional<ShiftStarts> ParseShiftStarts(const std::string& text, std::string& why) {
  ShiftStarts starts;
  const std::string all = Trimmed(text);
  if (all.empty() || all == "day") {
    starts.Minutes = {0};
    starts.Text = "day";
    return starts;
  }
  std::size_t from = 0;
  while (from <= all.size()) {
    const std::size_t comma = std::min(all.find(',', from), all.size());
    const std::string one = Trimmed(all.substr(from, comma - from));
    const bool digits = one.size() == 5 && one[2] == ':' &&
                        std::all_of(one.begin(), one.end(), [](char c) { return c == ':' || (c >= '0' && c <= '9'); });
    const int hours = digits ? (one[0] - '0') * 10 + (one[1] - '0') : -1;
    const int minutes = digits ? (one[3] - '0') * 10 + (one[4] - '0') : -1;
    if (!digits || hours > 23 || minutes > 59) {
      why = "\"" + one + "\" is not a time of day HH:MM (06:00,14:00,22:00)";
      return std::nullopt;
    }
    const int start = hours * 60 + minutes;
    if (std::find(starts.Minutes.begin(), starts.Minutes.end(), start) != starts.Minutes.end()) {
      why = one + " is given twice";
      return std::nullopt;
    }
    starts.Minutes.push_back(start);
    from = comma + 1;
  }
  std::sort(starts.Minutes.begin(), starts.Minutes.end());
  for (const int start : starts.Minutes) {
    char one[24];
    std::snprintf(one, sizeof one, "%02d:%02d", start / 60, start % 60);
    starts.Text += (starts.Text.empty() ? "" : ",") + std::string(one);
  }
  return starts;
}

records::LineSpan CurrentShift(const ShiftStarts& starts, std::time_t now) {
  // Every start of yesterday, today and tomorrow, by the local clock (a
  // change to or from summer time falls where the clock says).
  const std::tm today = Local(now);
  std::vector<std::time_t> times;
  for (int day = -1; day <= 1; ++day) {
    for (const int start : starts.Minutes) {
      std::tm at{};
      at.tm_year = today.tm_year;
      at.tm_mon = today.tm_mon;
      at.tm_mday = today.tm_mday + day;
      at.tm_hour = start / 60;
      at.tm_min = start % 60;
      at.tm_isdst = -1;
      const std::time_t when = std::mktime(&at);
      if (when != static_cast<std::time_t>(-1)) times.push_back(when);
    }
  }
  std::sort(times.begin(), times.end());
  std::time_t since = now - 24 * 3600, until = now + 24 * 3600;
  for (const std::time_t when : times) {
    if (when <= now) since = when;
    if (when > now) {
      until = when;
      break;
    }
  }
  records::LineSpan span;
  span.Since = UtcText(since);
  span.Until = UtcText(until);
  span.Shifts = starts.Text;
  return span;
}

}  // namespace vireo::cli
