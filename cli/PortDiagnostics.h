#pragma once

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include "serial/Tcomsocket.h"

namespace vireo::cli {

// When a command's port failed, says on stderr why and, where it helps, what
// to do: the system's reason, who else holds the device, a modem manager or
// braille daemon that takes it, the group that may open it
// (serial/PortDiagnosis.h). With `nothingAnswered` (the port opened, the
// device never answered) the causes found are named, if any. The log lines
// on stdout stay as the window shows them. Prints nothing when the port has
// no failure to report and nothing explains the silence.
void PrintPortFailure(const vireo::TCOMSocket& port, std::ostream& err = std::cerr, bool nothingAnswered = false);

// After a run: one hint when the median of its answers' times beyond their
// line time (CommandHost::AnswerTimed) shows a slow USB adapter, with the fix
// for the system; nothing otherwise.
void PrintSlowAnswers(const std::string& portName, std::optional<std::uint32_t> medianUs,
                      std::ostream& err = std::cerr);

}  // namespace vireo::cli
