/*
 * Writes spans of time as clock text and times the page steps of a region to tell how long its
 * remaining pages will take.
 */
#include "station/RateEstimate.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace vireo::station {

std::string FormatSpan(double seconds) {
  // Rounded up before the form is chosen, so 3599.2 becomes 3600 and prints as 1:00:00, not 60:00.
  const long long whole = static_cast<long long>(std::ceil(std::max(0.0, seconds)));
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  }
  return text;
}

namespace {

double SecondsNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void PageRate::Page(const std::string& region, int page) {
  const double now = SecondsNow();
  if (region != region_ || page < page_) {
    region_ = region;
    rate_ = RateEstimate(5);
  } else if (page > page_) {
    // A jump counts as one sample of its mean: page 3 to 7 in 8 s adds 2 s.
    rate_.Add((now - at_) / (page - page_));
  } else {
    return;  // the same page sent again: its time goes to the next step
  }
  page_ = page;
  at_ = now;
}

std::string PageRate::Eta(int pagesLeft) const {
  const auto left = rate_.SecondsFor(pagesLeft);
  return left ? " ETA " + FormatSpan(*left) : std::string();
}

}  // namespace vireo::station
