#include "cli/LineShift.h"

#include <chrono>

#include "station/Shifts.h"

namespace vireo::cli {

namespace {

bool Blank(const std::string& text) { return text.find_first_not_of(" \t") == std::string::npos; }

// The station's plan of the same starts (the day: none).
station::ShiftPlan PlanOf(const ShiftStarts& starts) {
  station::ShiftPlan plan;
  if (starts.Text != "day") plan.Starts = starts.Minutes;
  return plan;
}

}  // namespace

std::optional<ShiftStarts> ParseShiftStarts(const std::string& text, std::string& why) {
  // The station's own reading of [Station] Shifts= and --shift-start, so
  // that the line's shift is the station's; an empty one is the day here
  // (a settings file without Shifts=).
  station::ShiftPlan plan;
  if (!Blank(text)) {
    const std::optional<station::ShiftPlan> parsed = station::ParseShifts(text, why);
    if (!parsed) return std::nullopt;
    plan = *parsed;
  }
  ShiftStarts starts;
  starts.Minutes = plan.Starts.empty() ? std::vector<int>{0} : plan.Starts;
  starts.Text = plan.Text();
  return starts;
}

records::LineSpan CurrentShift(const ShiftStarts& starts, std::time_t now) {
  const station::ShiftPlan plan = PlanOf(starts);
  const station::LocalOffset local = station::SystemLocalOffset();
  const station::WallTime at = std::chrono::system_clock::from_time_t(now);
  records::LineSpan span;
  span.Since = station::UtcText(station::ShiftStartAt(plan, at, local));
  span.Until = station::UtcText(station::NextShiftStart(plan, at, local));
  span.Shifts = starts.Text;
  return span;
}

}  // namespace vireo::cli
