#pragma once

// The station's state as one JSON document: what /status answers and what
// each event of /events carries (the README shows an example). Keys are
// snake_case; a value that is not known yet is null.

#include <string>

#include "station/StationView.h"

namespace vireo::web {

// A port's state as one word:
//   waiting       for its next board
//   open_problem  waiting, but its port cannot be opened now ("problem" says why)
//   running       a board is under way
//   leaving       the board just done is to be taken away ("last_end" says how it ended)
//   lock_refused  another run holds the port's run lock ("problem" says which)
//   ended         the port's loop has ended
const char* PortStateName(const station::PortView& port);

// The view as compact JSON on one line (no line breaks, so it fits one
// Server-Sent Events `data:` field).
std::string StationJson(const station::StationView& view);

}  // namespace vireo::web
