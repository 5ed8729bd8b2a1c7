/*
 * Turns the text of --serve into a listening page server, or into a reason why not. The text is
 * parsed into an address and a port, the settings add a token where the address needs one, and
 * only then is the server asked to listen. A failed step returns nothing and ends the chain, so no
 * socket is asked for with a bad address or token.
 */
#include "cli/StationPage.h"

#include <cstdio>

#include "settings/IniFile.h"
#include "web/PageToken.h"

namespace vireo::cli {

std::optional<ServeAddress> ParseServeAddress(const std::string& text) {
  ServeAddress where;
  std::string port = text;
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:8080" the match is at 4, so the address is the 3 characters from 1, "::1", and
    // the port starts at 6. Brackets without a port are refused.
    const std::size_t close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    where.Address = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
    where.Address = text.substr(0, colon);
    port = text.substr(colon + 1);
    // An IPv6 address needs its brackets: "::1:8080" reads two ways.
    if (where.Address.find(':') != std::string::npos) return std::nullopt;
  }
  // ":8080" is refused here rather than given the default address, which stands only when the text
  // has no colon. At most five digits keep the number at 99999 or below, so the sum cannot
  // overflow before the range check.
  if (where.Address.empty() || port.empty() || port.size() > 5) return std::nullopt;
  unsigned long number = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned long>(c - '0');
  }
  if (number > 65535) return std::nullopt;
  where.Port = static_cast<unsigned short>(number);
  return where;
}

std::string ServeUsageError(const DeviceOptions& options) {
  if (options.Serve.empty()) return {};
  if (!options.Watch) return "--serve needs --watch (the page shows a station)";
  if (!ParseServeAddress(options.Serve))
    return "--serve " + options.Serve + " is not [ADDRESS:]PORT (8080, 0.0.0.0:8080, [::1]:8080)";
  return {};
}

std::optional<web::PageSettings> PageSettingsOf(const ServeAddress& where, const std::string& settingsFileName,
                                                std::string& error) {
  web::PageSettings settings;
  settings.Address = where.Address;
  settings.Port = where.Port;
  if (web::AddressNeedsToken(where.Address)) {
    std::string token;
    try {
      token = TIniFile(settingsFileName).ReadString("Station", "PageToken", "");
    } catch (...) {
      // A settings file that cannot be read gives every key its default.
    }
    // Empty covers both a missing key and an unreadable file, and either gets a new token. A token
    // that is set but unusable stops the station instead of being quietly replaced.
    if (!token.empty()) {
      if (const std::string problem = web::PageTokenProblem(token); !problem.empty()) {
        error = "[Station] PageToken in " + settingsFileName + " cannot be used: " + problem;
        return std::nullopt;
      }
    } else {
      token = web::NewPageToken();
    }
    settings.Token = token;
  }
  return settings;
}

std::unique_ptr<web::StationPageServer> ListenForStationPage(const DeviceOptions& options,
                                                             const std::string& settingsFileName, std::string& error) {
  // Without --serve the empty text does not parse and ServeUsageError has nothing to say, so the
  // result is nullptr with an empty `error`. A caller tells "not asked for" from "failed" by that
  // text.
  const std::optional<ServeAddress> where = ParseServeAddress(options.Serve);
  if (!where) {
    error = ServeUsageError(options);
    return nullptr;
  }
  const std::optional<web::PageSettings> settings = PageSettingsOf(*where, settingsFileName, error);
  if (!settings) return nullptr;
  std::unique_ptr<web::StationPageServer> page = web::StationPageServer::Listen(*settings, error);
  if (!page) error = "the station's page cannot listen: " + error;
  return page;
}

}  // namespace vireo::cli
