#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vireo {

// Whether the answer check of the page transfer may count on the line's time
// (upgrade/PageAnswers.h): a device behind a real line can not answer before
// the request's bytes and its own have crossed the line at the set speed, so
// an answer complete sooner belongs to an earlier request.
//
// Many ports do not keep that time: a pseudo-terminal, virtual COM ports
// (com0com pairs, network redirectors, wine's COM ports), USB devices that
// take the speed as a setting only, Bluetooth links. They pass bytes on as
// fast as they come, and the check would refuse every answer.
enum class LineTimeCheck {
  // Learned from the line: on for a port that the system gives as a real
  // line, until an answer shows that it is not (TCOMSocket::LineTimeShownNotKept).
  Auto,
  On,   // always: the port is taken to keep its line time, whatever it shows
  Off,  // never: the other rules of the answer count still hold
};

// "auto", "on" or "off", without regard to case and blanks around it;
// nothing for any other text.
std::optional<LineTimeCheck> LineTimeCheckOf(std::string_view text);

// The setting's name as it is written: "auto", "on" or "off".
const char* LineTimeCheckName(LineTimeCheck check);

// Key LineTimeCheck of section [Ports] of a settings file.
struct LineTimeCheckSetting {
  LineTimeCheck Check = LineTimeCheck::Auto;  // Auto when the key is missing or wrong
  std::string Error;  // why the value was not taken; empty when it was, or when there is none
};
LineTimeCheckSetting ReadLineTimeCheck(const std::string& settingsFileName);

}  // namespace vireo
