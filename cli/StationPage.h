#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cli/CliHost.h"
#include "web/StationPageServer.h"

namespace vireo::cli {

// Where --serve listens: "[ADDRESS:]PORT", the address 127.0.0.1 when not
// given, an IPv6 address in brackets ("[::]:8080"); PORT 0 takes any free
// port (the address printed says which). Nothing when the text is not one.
struct ServeAddress {
  std::string Address = "127.0.0.1";
  unsigned short Port = 0;
};
std::optional<ServeAddress> ParseServeAddress(const std::string& text);

// Why --serve cannot be taken (an empty text when it can, or is not given):
// it needs --watch, and an address ParseServeAddress reads.
std::string ServeUsageError(const DeviceOptions& options);

// The page server's settings for `where`: off the machine (an address other
// than loopback) a token, the settings file's [Station] PageToken or a new
// random one. Nothing, and why in `error`, when PageToken cannot be used.
std::optional<web::PageSettings> PageSettingsOf(const ServeAddress& where, const std::string& settingsFileName,
                                                std::string& error);

// The station's page of --serve (none without it): listening already, so
// that a port in use refuses the station before any device is touched
// (nullptr, and why in `error`). Off the machine (an address other than
// loopback) it needs a token: the settings file's [Station] PageToken, or a
// new random one; the address to open, token included, is said on stderr.
std::unique_ptr<web::StationPageServer> ListenForStationPage(const DeviceOptions& options,
                                                             const std::string& settingsFileName, std::string& error);

}  // namespace vireo::cli
