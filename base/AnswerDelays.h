#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace vireo {

// The answer times of one run on one port (CommandHost::AnswerTimed), and
// their median: one slow answer (a page the device took long to store) does
// not move it, an adapter that holds every answer does.
class AnswerDelays {
 public:
  void Add(std::uint32_t beyondLineTimeUs) { delays_.push_back(beyondLineTimeUs); }
  void Add(const AnswerDelays& more) { delays_.insert(delays_.end(), more.delays_.begin(), more.delays_.end()); }
  std::size_t Count() const { return delays_.size(); }

  // The median in microseconds (the lower of the two middle ones for an even
  // count); nothing when no answer came.
  std::optional<std::uint32_t> MedianUs() const {
    if (delays_.empty()) return std::nullopt;
    std::vector<std::uint32_t> sorted = delays_;
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>((sorted.size() - 1) / 2);
    std::nth_element(sorted.begin(), middle, sorted.end());
    return *middle;
  }

 private:
  std::vector<std::uint32_t> delays_;
};

}  // namespace vireo
