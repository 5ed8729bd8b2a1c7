#pragma once

#include <iostream>

#include "serial/Tcomsocket.h"

namespace vireo::cli {

// When a command's port failed, says on stderr why and, where it helps, what
// to do; the log lines on stdout stay as the window shows them. Prints
// nothing when the port has no failure to report.
void PrintPortFailure(const vireo::TCOMSocket& port, std::ostream& err = std::cerr);

}  // namespace vireo::cli
