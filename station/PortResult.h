#pragma once

// How the run of one device on a port ended, as plain data: what the station
// counts and what its front ends tell (a result line, a --json event).

#include <cstdint>
#include <optional>
#include <string>

namespace vireo::station {

// What a device's run, or a whole command, ended with.
struct Outcome {
  std::string Name;  // "succeeded", "failed", "file-error", "interrupted", "usage-error"
  int ExitStatus = 0;
  std::string Meaning;  // the exit status in words
};

// A device's final result.
struct DeviceResult {
  std::string Port;
  Outcome End;
  int RegionsSent = 0;
  int Regions = 0;
  int FailedAttempts = 0;
  double Seconds = 0;
  // The median of the device's answer times beyond their line time
  // (CommandHost::AnswerTimed); nothing when no answer came.
  std::optional<std::uint32_t> AnswerDelayMedianUs;
};

}  // namespace vireo::station
