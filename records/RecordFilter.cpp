#include "records/RecordFilter.h"

#include <cctype>
#include <string_view>

namespace vireo::records {

bool Matches(const RecordFilter& filter, const BoardRecord& record) {
  // Record times are all of one width and zone, so text order is time order.
  if (!filter.Since.empty() && record.Time < filter.Since) return false;
  if (!filter.Until.empty() && !(record.Time < filter.Until)) return false;
  if (!filter.Station.empty() && record.Station != filter.Station) return false;
  if (!filter.Outcome.empty() && record.Outcome != filter.Outcome) return false;
  if (!filter.Serial.empty() && record.Serial != filter.Serial) return false;
  if (!filter.Failure.empty() && record.Failure.Kind != filter.Failure) return false;
  return true;
}

std::optional<std::string> RecordTimeOf(const std::string& text) {
  // The shape of "2026-12-16T12:03:04.517Z", digit by digit; a shorter
  // prefix ending after the day, the minutes or the seconds is filled in.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
  static constexpr std::string_view kFill = "0000-00-00T00:00:00.000Z";
  std::string time = text;
  if (time.size() > 10 && time[10] == ' ') time[10] = 'T';
  if (!time.empty() && time.back() == 'Z' && time.size() < kShape.size()) time.pop_back();
  const std::size_t n = time.size();
  if (n != 10 && n != 16 && n != 19 && n != 23 && n != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < n; ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(time[i])) != 0;
    if (kShape[i] == 'd' ? !digit : time[i] != kShape[i]) return std::nullopt;
  }
  time += kFill.substr(n);
  const int month = std::stoi(time.substr(5, 2));
  const int day = std::stoi(time.substr(8, 2));
  if (month < 1 || month > 12 || day < 1 || day > 31 || std::stoi(time.substr(11, 2)) > 23 ||
      std::stoi(time.substr(14, 2)) > 59 || std::stoi(time.substr(17, 2)) > 60) {
    return std::nullopt;
  }
  return time;
}

}  // namespace vireo::records
