#include "station/LateAnswers.h"

namespace vireo::station {

// A USB adapter's latency timer is its driver's setting (Port Settings,
// Advanced..., Latency Timer), 16 ms on many: answers are passed on at its
// ticks, one up to a tick later than the one before.
LateAnswers::Clock::duration LateAnswers::Spread() { return std::chrono::milliseconds(20); }

}  // namespace vireo::station
