#pragma once

#include <string>
#include <vector>

#include "station/StationView.h"

namespace vireo::cli {

// What a production station shows of itself on a terminal: a header line
// (boards passed, failed, interrupted, and boards per hour once the station
// says a rate) and one line a port (waiting, region and page with the time
// left once the rate is steady, the last board's end, how long the port has
// waited for its board to leave, the run lock another run holds), in the
// order given; not yet cut to the terminal's width.
std::vector<std::string> StationStatusLines(const station::StationView& view);

}  // namespace vireo::cli
