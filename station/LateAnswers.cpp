/*
 * Remembers when recent requests went out and turns their longest gap into the quiet time to wait.
 */
#include "station/LateAnswers.h"

#include <algorithm>

namespace vireo::station {

void LateAnswers::Sent(Clock::time_point at) {
  sent_.push_back(at);
  while (!sent_.empty() && sent_.front() < at - kLatestAnswer) sent_.pop_front();
}

LateAnswers::Clock::duration LateAnswers::QuietAfterAnswer(Clock::time_point answeredAt) const {
  Clock::duration longest{0};
  const Clock::time_point* before = nullptr;
  for (const Clock::time_point& at : sent_) {
    // Sent at 0, 50 and 300 ms, answered at 520: 0 is skipped, so the longest gap is 250.
    if (at < answeredAt - kLatestAnswer) continue;
    if (before != nullptr) longest = std::max(longest, at - *before);
    before = &at;
  }
  // With fewer than two recent requests, only Spread() remains.
  return longest + Spread();
}

}  // namespace vireo::station
