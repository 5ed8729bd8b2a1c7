/*
 * Makes, extracts and checks the token that guards the station's page. The page server passes each
 * request's target and Authorization header to TokenOfRequest when a token is set, and gives the
 * result to TokenMatches, which decides between an answer and a 401. The functions share no state,
 * so they can be called in any order and from any thread.
 */
#include "web/PageToken.h"

#include <array>
#include <cstdint>
#include <random>

#include <boost/asio/ip/address.hpp>

namespace vireo::web {

std::string NewPageToken() {
  std::random_device device;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  // random_device gives 32 bits a call (unsigned int); four calls make 128.
  for (int word = 0; word < 4; ++word) {
    std::uint32_t bits = static_cast<std::uint32_t>(device());
    for (int nibble = 0; nibble < 8; ++nibble) {
      // Lowest digit first: 0x1A gives "a1000000". Eight rounds keep the zeros, so the length is
      // always 32.
      token += kHex[bits & 0xF];
      bits >>= 4;
    }
  }
  return token;
}

bool AddressNeedsToken(std::string_view address) {
  boost::system::error_code error;
  const boost::asio::ip::address parsed = boost::asio::ip::make_address(std::string(address), error);
  // A host name such as "localhost" ends here: it is not resolved, so it counts as needing a
  // token.
  if (error) return true;
  if (parsed.is_v6() && parsed.to_v6().is_v4_mapped())
    return !boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed.to_v6()).is_loopback();
  return !parsed.is_loopback();
}

std::string TokenOfRequest(std::string_view target, std::string_view authorization) {
  if (const std::size_t question = target.find('?'); question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      // The first `token=` wins, even with an empty value, and the header is then not looked at.
      // Nothing is percent-decoded; the characters PageTokenProblem allows need no escaping.
      if (pair.substr(0, 6) == "token=") return std::string(pair.substr(6));
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  // "Bearer" in any case (an authentication scheme's name is
  // case-insensitive), then blanks, then the token.
  constexpr std::string_view kBearer = "bearer";
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // The size test comes first: it makes the index valid.
  if (authorization.size() > kBearer.size() && blank(authorization[kBearer.size()])) {
    bool same = true;
    for (std::size_t i = 0; i < kBearer.size(); ++i) {
      const char c = authorization[i];
      same = same && (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == kBearer[i];
    }
    if (same) {
      std::string_view token = authorization.substr(kBearer.size());
      while (!token.empty() && blank(token.front())) token.remove_prefix(1);
      while (!token.empty() && blank(token.back())) token.remove_suffix(1);
      return std::string(token);
    }
  }
  return {};
}

bool TokenMatches(std::string_view given, std::string_view expected) {
  // Without this, an empty `given` would equal an empty `expected`.
  if (expected.empty()) return false;
  // Every byte of `expected` is compared whatever `given` holds, so the time
  // tells nothing about how much of a guess was right.
  unsigned difference = given.size() == expected.size() ? 0U : 1U;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Past the end of `given` a 0 stands in; the length difference has already ruled out a match.
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    difference |= g ^ static_cast<unsigned char>(expected[i]);
  }
  return difference == 0;
}

std::string PageTokenProblem(std::string_view token) {
  if (token.size() < 16) return "it is shorter than 16 characters";
  for (const char c : token) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!allowed) return "it holds a character other than letters, digits, '-' and '_'";
  }
  return {};
}

}  // namespace vireo::web
