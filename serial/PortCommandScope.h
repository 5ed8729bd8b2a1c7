#pragma once

#include <functional>

#include "base/CommandScope.h"
#include "serial/Tcomsocket.h"

namespace vireo {

// The scope of a command that talks to the device: a port that the exception
// left open is closed, silently, so that the next command can open it again.
inline CommandResult RunInExceptionScope(CommandHost& host, TCOMSocket* port,
                                         const std::function<CommandResult()>& body) {
  return RunInExceptionScope(host, body, [port] {
    if (port != nullptr && port->IsOpen()) port->Close();
  });
}

}  // namespace vireo
