#pragma once

// The events of `--json`: one JSON object a line on stdout, in place of the
// log lines. Every event has "event" and "time" (seconds since the run
// began); the events of one device also have "port" (the name given to
// --port), null for what belongs to no device (reading the file once for
// every port). The README shows the schema with an example.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/CommandHost.h"
#include "station/PortResult.h"
#include "upgrade/FirmwarePackage.h"

namespace vireo::cli {

using Json = nlohmann::ordered_json;

// One object on one line. Text that is not valid UTF-8 is written with the
// replacement character rather than ending the run.
std::string JsonLine(const Json& event);

// {"event":"log","time":..,"port":..,"line":".."}: one line of the message log.
Json LogEvent(double time, const std::optional<std::string>& port, const std::string& line);

// {"event":"progress",..,"region":"flash","page":3,"pages":47}: the page
// transfer is about to send page `page` (from 1) of `pages` of the region.
Json ProgressEvent(double time, const std::string& port, std::string_view region, int page, int pages);

// What a device's run, or a whole command, ended with (station/PortResult.h).
using station::Outcome;
using station::OutcomeOf;
using station::OutcomeOfExitStatus;

// {"event":"result",..,"outcome":..,"exit":..,"meaning":..,"regions_sent":..,
//  "regions":..,"failed_attempts":..,"seconds":..,"failure":{..}|null}: a
// device's final result; "failure" is the board record's failure object.
using station::DeviceResult;
Json ResultEvent(double time, const DeviceResult& result);

// {"event":"unwatched",..,"seconds":12.0,"line":"could not watch the fixture
// for 12 s: ..."}: a station's port could not look at its fixture while its
// board was to leave; it waits for the fixture to be empty.
Json UnwatchedEvent(double time, const std::string& port, double seconds, const std::string& line);
// {"event":"leaving",..,"board":3,"needs":"..","waited":0}: the port waits
// for board `board` to leave before its next board counts (waited 0 when it
// begins to wait; again at each notice the text output gives).
Json LeavingEvent(double time, const std::string& port, int board, const std::string& needs, double waited);

// {"event":"package",..,"device_id":5,"page_sizes":{..},"region_sizes":{..},"crc32":"B8F099FD"|null}
Json PackageEvent(double time, const FirmwarePackage& package);

// {"event":"end",..,"exit":..,"meaning":..}: the last event of every command.
// Making it notes that the run's end was told (EndEventMade).
Json EndEvent(double time, const Outcome& outcome);

// Whether an end event was made in this run. The program writes one itself
// when a run asked for --json and ended without one (a command line that
// could not be parsed, a refusal before the run's output began), so that
// `end` is the last object of every run.
bool EndEventMade();

// Whether the command line asks for --json: an argument "--json" (or
// "--json=...") before any "--". Known before parsing, so that a command
// line that cannot be parsed still ends with an end event.
bool JsonRequested(int argc, const char* const* argv);

// Seconds since the program started.
double SecondsSinceStart();

}  // namespace vireo::cli
