#include "station/LateAnswers.h"

namespace vireo::station {

// The serial layer asks a USB adapter to pass its bytes on at once (a
// latency timer of 1 ms); a pseudo-terminal or a board's own serial port
// passes them on as they come. What is left is the USB polling and the
// bootloader's own unevenness: a few milliseconds.
LateAnswers::Clock::duration LateAnswers::Spread() { return std::chrono::milliseconds(5); }

}  // namespace vireo::station
