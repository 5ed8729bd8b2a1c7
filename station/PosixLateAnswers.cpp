#include "station/LateAnswers.h"

namespace vireo::station {

// The serial layer asks a USB adapter to pass its bytes on at once (a
// latency timer of 1 ms), but a driver may not take the request and keep its
// 16 ms; a bootloader's answers are uneven too. An answer to a probe that
// comes after the board's run has begun would be taken for the run's, so the
// allowance covers the slowest of these rather than the usual few
// milliseconds.
LateAnswers::Clock::duration LateAnswers::Spread() { return std::chrono::milliseconds(20); }

}  // namespace vireo::station
