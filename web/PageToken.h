#pragma once

// Who may read the station's page. On the machine itself (a loopback
// address) anyone who can open the page may; on any other address every
// request carries the station's token, as `?token=HEX` or as
// `Authorization: Bearer HEX`, or gets 401 and nothing of the station.

#include <string>
#include <string_view>

namespace vireo::web {

// A new token: 128 bits from std::random_device, as 32 lowercase hex digits.
std::string NewPageToken();

// Whether a page listening on `address` (as given: "127.0.0.1", "::1",
// "0.0.0.0", "192.168.1.20", "localhost") needs the token. Only loopback
// addresses do not; an address that is not a number needs it.
bool AddressNeedsToken(std::string_view address);

// The token a request carries: its `token` query parameter, else its
// `Authorization: Bearer` header's (the scheme in any case); empty when it
// carries none.
std::string TokenOfRequest(std::string_view target, std::string_view authorization);

// Whether `given` is `expected`, in a time that does not depend on where
// they differ (nor, beyond its length, on `given`). An empty `expected`
// matches nothing.
bool TokenMatches(std::string_view given, std::string_view expected);

// Why a token from the settings file cannot be used (an empty text when it
// can): it needs at least 16 characters, letters, digits, '-' and '_' only,
// so that it goes into a URL as it is.
std::string PageTokenProblem(std::string_view token);

}  // namespace vireo::web
