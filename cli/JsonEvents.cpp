/*
 * Builds the JSON objects that a run reports, and turns each into one line of text. The builders
 * start from the shared Event helper and add their own keys; Json keeps insertion order, so
 * "event" and "time" lead each object. Nothing here writes output: the caller passes the time in,
 * gets an object back and prints what JsonLine makes of it. The state kept between calls is the
 * start time and the flag that EndEvent sets and EndEventMade reads.
 */
#include "cli/JsonEvents.h"

#include <signal.h>

#include <atomic>
#include <chrono>

#include "base/BoardLog.h"
#include "base/Format.h"
#include "cli/Interrupt.h"
#include "cli/Subcommands.h"

namespace vireo::cli {

namespace {

// Set during static initialization; the steady clock keeps event times from jumping when the
// system's clock is changed.
const std::chrono::steady_clock::time_point kProgramStart = std::chrono::steady_clock::now();
std::atomic<bool> endEventMade{false};

Json Event(const char* name, double time) {
  Json event = Json::object();
  event["event"] = name;
  // Milliseconds are what the log can tell apart.
  event["time"] = static_cast<double>(static_cast<long long>(time * 1000.0 + 0.5)) / 1000.0;
  return event;
}

}  // namespace

// An indent of -1 puts no line breaks between members, and dump escapes those inside strings, so
// an event stays on one line.
std::string JsonLine(const Json& event) { return event.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json LogEvent(double time, const std::optional<std::string>& port, const std::string& line) {
  Json event = Event("log", time);
  event["port"] = port ? Json(*port) : Json(nullptr);
  event["line"] = line;
  return event;
}

Json ProgressEvent(double time, const std::string& port, std::string_view region, int page, int pages) {
  Json event = Event("progress", time);
  event["port"] = port;
  event["region"] = std::string(region);
  event["page"] = page;
  event["pages"] = pages;
  return event;
}

Json ResultEvent(double time, const DeviceResult& result) {
  Json event = Event("result", time);
  event["port"] = result.Port;
  event["outcome"] = result.End.Name;
  event["exit"] = result.End.ExitStatus;
  event["meaning"] = result.End.Meaning;
  event["regions_sent"] = result.RegionsSent;
  event["regions"] = result.Regions;
  // Parsed so that it nests as an object, not as quoted text; the last argument makes bad text
  // give a discarded value instead of an exception.
  event["failed_attempts"] = result.FailedAttempts;
  // The board record's failure object: null when the board passed.
  event["failure"] = Json::parse(BoardFailureJson(result.Failure), nullptr, false);
  event["seconds"] = static_cast<double>(static_cast<long long>(result.Seconds * 1000.0 + 0.5)) / 1000.0;
  return event;
}

Json UnwatchedEvent(double time, const std::string& port, double seconds, const std::string& line) {
  Json event = Event("unwatched", time);
  event["port"] = port;
  // Rounded to tenths here: 12.04 gives 12.0.
  event["seconds"] = static_cast<double>(static_cast<long long>(seconds * 10.0 + 0.5)) / 10.0;
  event["line"] = line;
  return event;
}

Json LeavingEvent(double time, const std::string& port, int board, const std::string& needs, double waited) {
  Json event = Event("leaving", time);
  event["port"] = port;
  event["board"] = board;
  event["needs"] = needs;
  event["waited"] = waited;
  return event;
}

Json PackageEvent(double time, const FirmwarePackage& package) {
  Json event = Event("package", time);
  const PackageHeader& h = package.Header;
  if (h.IsSet) {
    event["device_id"] = h.DeviceID;
    event["page_sizes"] = {{"flash", h.FlashPageSize}, {"eeprom", h.EepromPageSize}, {"flash_rbf", h.FlashRbfPageSize}};
  } else {
    // Without a header the keys stay, as null, so a reader finds the same keys in either case.
    event["device_id"] = nullptr;
    event["page_sizes"] = nullptr;
  }
  event["region_sizes"] = {{"flash", package.Region(RegionKind::Flash).Size()},
                           {"eeprom", package.Region(RegionKind::Eeprom).Size()},
                           {"flash_rbf", package.Region(RegionKind::FlashRbf).Size()}};
  event["size"] = package.Image.Size();
  // Padded to eight digits, so 0x1F is written "0000001F".
  event["crc32"] = package.TrailerCrc32 ? Json(Format("%.8X", *package.TrailerCrc32)) : Json(nullptr);
  return event;
}

Json EndEvent(double time, const Outcome& outcome) {
  endEventMade = true;
  Json event = Event("end", time);
  event["outcome"] = outcome.Name;
  event["exit"] = outcome.ExitStatus;
  event["meaning"] = outcome.Meaning;
  return event;
}

bool EndEventMade() { return endEventMade; }

bool JsonRequested(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    // Only the exact word or the "=" form counts, so "--jsonx" does not match; the value after "="
    // is not looked at.
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "--json" || arg.starts_with("--json=")) return true;
  }
  return false;
}

double SecondsSinceStart() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - kProgramStart).count();
}

}  // namespace vireo::cli
