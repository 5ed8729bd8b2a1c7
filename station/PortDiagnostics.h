#pragma once

#include <cstdint>
#include <ostream>
#include <optional>
#include <string>

#include "base/AnswerDelays.h"
#include "serial/Tcomsocket.h"

namespace vireo::station {

// When a command's port failed, says on `err` (stderr) why and, where it helps, what
// to do: the system's reason, who else holds the device, a modem manager or
// braille daemon that takes it, the group that may open it
// (serial/PortDiagnosis.h). With `nothingAnswered` (the port opened, the
// device never answered) the causes found are named, if any. The log lines
// on stdout stay as the window shows them. Prints nothing when the port has
// no failure to report and nothing explains the silence.
void PrintPortFailure(const vireo::TCOMSocket& port, std::ostream& err, bool nothingAnswered = false);

// After a board: one hint when the answers that hold no work of the device
// (CommandHost::AnswerWithoutWorkTimed, `answersWithoutWork`) show a slow USB
// adapter, with the fix for the system; nothing otherwise. Judged on the
// port's answers of the whole run (a station's shift), and given once per port
// in it (SlowAdapterWatch). All of the board's answers (`allAnswers`) must be
// slow too, as an adapter makes them: a single run has one version answer,
// which a busy computer may have been late to read. Looks at nothing but the
// port's name.
void PrintSlowAnswers(const std::string& portName, const AnswerDelays& answersWithoutWork,
                      const AnswerDelays& allAnswers, std::ostream& err);

}  // namespace vireo::station
