/*
 * Pins down the rules for the page's token: the form of a generated one, which addresses need one,
 * how it is taken from a request and compared, and which hand-written ones are accepted. The tests
 * call plain functions with literal inputs, so they share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "web/PageToken.h"

namespace vireo::web {
namespace {

TEST(PageToken, IsThirtyTwoHexDigitsAndNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string token = NewPageToken();
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    // A repeated token would merge with its twin in the set and leave fewer than 20 entries.
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 20u);
  // An empty problem text means acceptable, so a generated token has to pass the same check as one
  // from the settings.
  EXPECT_TRUE(PageTokenProblem(NewPageToken()).empty());
}

TEST(PageToken, OnlyLoopbackGoesWithout) {
  const struct {
    const char* address;
    bool needs;
  } rows[] = {
      {"127.0.0.1", false}, {"127.1.2.3", false}, {"::1", false},       {"::ffff:127.0.0.1", false},
      {"0.0.0.0", true},    {"::", true},         {"192.168.1.20", true}, {"10.0.0.5", true},
      {"localhost", true},  {"", true},
  };
  for (const auto& row : rows) EXPECT_EQ(AddressNeedsToken(row.address), row.needs) << row.address;
}

// The query wins when both are present: token=q with "Bearer h" gives q. The parameter's name must
// match whole, so "tokens=abc" gives nothing.
TEST(PageToken, FoundInTheQueryOrTheBearerHeader) {
  const struct {
    const char* target;
    const char* authorization;
    const char* token;
  } rows[] = {
      {"/status?token=abc", "", "abc"},
      {"/?x=1&token=abc&y=2", "", "abc"},
      {"/events", "Bearer abc", "abc"},
      {"/events", "Bearer  abc ", "abc"},
      {"/status?token=q", "Bearer h", "q"},
      {"/status", "Basic abc", ""},
      {"/status", "Bearer ", ""},
      // The scheme's name in any case.
      {"/events", "bearer abc", "abc"},
      {"/events", "BEARER abc", "abc"},
      {"/events", "BeArEr\tabc", "abc"},
      {"/events", "Bearerabc", ""},
      {"/events", "Bear abc", ""},
      {"/status?tokens=abc", "", ""},
      {"/status", "", ""},
  };
  for (const auto& row : rows)
    EXPECT_EQ(TokenOfRequest(row.target, row.authorization), row.token) << row.target << " | " << row.authorization;
}

TEST(PageToken, MatchesOnlyTheWholeToken) {
  const std::string expected = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(TokenMatches(expected, expected));
  EXPECT_FALSE(TokenMatches("", expected));
  EXPECT_FALSE(TokenMatches(expected.substr(0, 31), expected));
  EXPECT_FALSE(TokenMatches(expected + "0", expected));
  // One digit differs, here the first and below the last, so comparing only a part of the token
  // would be caught.
  EXPECT_FALSE(TokenMatches("1123456789abcdef0123456789abcdef", expected));
  EXPECT_FALSE(TokenMatches("0123456789abcdef0123456789abcdee", expected));
  EXPECT_FALSE(TokenMatches("", ""));  // no token set is no way in
}

TEST(PageToken, FromTheSettingsFileMustGoInAUrlAsItIs) {
  EXPECT_TRUE(PageTokenProblem("line-3_station-A-2026").empty());
  EXPECT_FALSE(PageTokenProblem("short").empty());
  // As long as the accepted token above, so the spaces alone are what refuses it.
  EXPECT_FALSE(PageTokenProblem("line 3 station A 2026").empty());
  EXPECT_FALSE(PageTokenProblem("line3&station=A2026").empty());
  EXPECT_FALSE(PageTokenProblem("line3\"><script>x").empty());
}

}  // namespace
}  // namespace vireo::web
