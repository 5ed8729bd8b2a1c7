#pragma once

#include "serial/Tcomsocket.h"
#include "serial/TickClock.h"
#include "base/CommandHost.h"

namespace vireo {

// What a command runs with: the window (or its stand-in), the window's one
// serial port object, and the clock that its waits sleep on.
struct CommandContext {
  CommandHost& Host;
  TCOMSocket& ComSocket;
  TickClock& Clock;
};

}  // namespace vireo
