#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

namespace vireo::station {

// The rate of a run of like jobs (boards of a station, pages of a region:
// the station's status and the progress bars share it)
// and the time left of the one under way, once the rate is steady: shown
// only after a few jobs, so that the first, slow or lucky, does not promise
// what the line will not keep.
class RateEstimate {
 public:
  explicit RateEstimate(std::size_t steadyAfter = 2) : steadyAfter_(steadyAfter) {}

  // A job took `seconds`.
  void Add(double seconds) {
    total_ += seconds;
    ++count_;
  }
  std::size_t Count() const { return count_; }
  bool Steady() const { return count_ >= steadyAfter_ && count_ > 0; }
  // Seconds one job takes on average; nothing before the rate is steady.
  std::optional<double> MeanSeconds() const {
    if (!Steady()) return std::nullopt;
    return total_ / static_cast<double>(count_);
  }
  // Seconds that `jobs` more jobs take; nothing before the rate is steady.
  std::optional<double> SecondsFor(double jobs) const {
    const auto mean = MeanSeconds();
    if (!mean) return std::nullopt;
    return *mean * std::max(0.0, jobs);
  }
  // Seconds left of a job that has run for `elapsed` (never below 0);
  // nothing before the rate is steady.
  std::optional<double> SecondsLeft(double elapsed) const {
    const auto mean = MeanSeconds();
    if (!mean) return std::nullopt;
    return *mean > elapsed ? *mean - elapsed : 0.0;
  }

 private:
  std::size_t steadyAfter_;
  double total_ = 0;
  std::size_t count_ = 0;
};

// "0:07", "12:30", "1:02:03": a span of whole seconds, rounded up.
std::string FormatSpan(double seconds);

// The pages of one region as a progress bar follows them: the time of each
// step forward makes the rate; " ETA 0:07" (the region's time left) once it
// is steady, an empty text before.
class PageRate {
 public:
  // Page `page` (counted as the bar counts) of `region` is about to be sent.
  void Page(const std::string& region, int page);
  // A new region begins: nothing known of its rate.
  void Reset() { *this = PageRate(); }
  std::string Eta(int pagesLeft) const;

 private:
  std::string region_;
  int page_ = -1;
  double at_ = 0;
  RateEstimate rate_{5};
};

// Jobs per hour of `count` jobs in `seconds` (0 for no time).
inline double PerHour(std::size_t count, double seconds) {
  return seconds > 0 ? static_cast<double>(count) * 3600.0 / seconds : 0.0;
}

}  // namespace vireo::station
