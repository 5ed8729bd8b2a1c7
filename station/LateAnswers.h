#pragma once

#include <chrono>
#include <deque>

namespace vireo::station {

// How long the answer trigger reads the line after the answer that found a
// board, before the board's run may ask for its version: none of the
// answers still to come to the trigger's own requests may reach the run,
// which would take one for the answer to its own request.
//
// A board answers every request it heard, in order, each after its
// latency (the line, the bootloader, an adapter or converter that holds
// the bytes). The answer that found it may be to any request it heard:
// its own latency is not known. What is known is when each request went
// out. The answers still to come follow the found one as the requests
// after it followed each other, so once the line has been quiet for the
// longest gap between two requests that may still be answered, and the
// spread of one board's latencies on top, no answer is on its way.
//
// Requests older than kLatestAnswer when the answer came are not answered
// any more: a board, adapter or converter that holds an answer longer is
// not one a station can tell from the next board. The gap after a quiet
// probe (a quarter of a second) counts only where that probe is younger.
class LateAnswers {
 public:
  using Clock = std::chrono::steady_clock;

  // The longest an answer may come after its request.
  static constexpr auto kLatestAnswer = std::chrono::milliseconds(500);
  // How much later than the gap between their requests one answer may
  // follow the one before: a USB adapter's latency timer passes answers on
  // at its ticks, not as they came. Platform part (PosixLateAnswers.cpp,
  // WindowsLateAnswers.cpp): the serial layer there either asks the adapter
  // to pass its bytes on at once or leaves the driver's timer (16 ms on many).
  static Clock::duration Spread();

  // A version request went out at `at`.
  void Sent(Clock::time_point at);
  // The quiet the line needs after an answer read at `answeredAt` (and after
  // each later one) before nothing more can come: the longest gap between
  // two requests younger than kLatestAnswer then, plus Spread().
  Clock::duration QuietAfterAnswer(Clock::time_point answeredAt) const;

 private:
  std::deque<Clock::time_point> sent_;  // oldest first, none older than kLatestAnswer before the newest
};

}  // namespace vireo::station
