#pragma once

#include <cstdint>

#include "serial/Tcomsocket.h"

namespace vireo {

// Whether a device in its bootloader is on the open port: sends the version
// request (the frame ReadProtocolVersion sends) and waits at most `waitMs` for
// a whole, valid version answer. Bytes already waiting on the line are read
// first; a valid version answer among them counts too (the answer to an
// earlier probe that came after its wait). Nothing is logged: a production
// station asks a few times a second while it waits for the next board, and
// only the board's own upgrade run logs its steps. `requestSent` (when given)
// tells whether the request went out whole: not when an answer was already
// waiting, nor when the write failed.
bool BootloaderAnswers(TCOMSocket& port, std::uint32_t waitMs, bool* requestSent = nullptr);

}  // namespace vireo
