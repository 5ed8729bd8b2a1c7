// The shift the line's page shows (cli/LineShift.h), by a local clock that
// has summer time: Europe/Ljubljana.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "cli/LineShift.h"

namespace vireo::cli {
namespace {

std::time_t Utc(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return ::timegm(&t);
}

class LineShift : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz, hadTz_ = true;
    ::setenv("TZ", "Europe/Ljubljana", 1);
    ::tzset();
  }
  void TearDown() override {
    if (hadTz_) ::setenv("TZ", saved_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  std::string saved_;
  bool hadTz_ = false;
};

TEST_F(LineShift, IsTheShiftUnderWayByTheLocalClock) {
  struct Case {
    const char* Shifts;
    std::time_t Now;
    const char* Since;
    const char* Until;
  };
  const Case cases[] = {
      // 03:16 CET: the night shift, begun yesterday at 22:00.
      {"06:00,14:00,22:00", Utc(2027, 1, 3, 2, 16), "2027-01-02T21:00:00.000Z", "2027-01-03T05:00:00.000Z"},
      // In any order, with spaces; at a start exactly: that shift.
      {" 22:00, 06:00 ,14:00", Utc(2027, 1, 3, 5, 0), "2027-01-03T05:00:00.000Z", "2027-01-03T13:00:00.000Z"},
      // The day, and a day of 23 hours (summer time begins at 02:00).
      {"", Utc(2027, 1, 3, 10, 0), "2027-01-02T23:00:00.000Z", "2027-01-03T23:00:00.000Z"},
      {"day", Utc(2027, 3, 28, 12, 0), "2027-03-27T23:00:00.000Z", "2027-03-28T22:00:00.000Z"},
      // One start: a shift of a day from it.
      {"06:30", Utc(2027, 7, 1, 3, 0), "2027-06-30T04:30:00.000Z", "2027-07-01T04:30:00.000Z"},
  };
  for (const Case& c : cases) {
    std::string why;
    const std::optional<ShiftStarts> starts = ParseShiftStarts(c.Shifts, why);
    ASSERT_TRUE(starts) << c.Shifts << ": " << why;
    const records::LineSpan span = CurrentShift(*starts, c.Now);
    EXPECT_EQ(span.Since, c.Since) << c.Shifts;
    EXPECT_EQ(span.Until, c.Until) << c.Shifts;
  }
}

TEST_F(LineShift, SaysTheShiftsWrittenAsTheyAreUsed) {
  std::string why;
  EXPECT_EQ(ParseShiftStarts("22:00,06:00,14:00", why)->Text, "06:00,14:00,22:00");
  EXPECT_EQ(ParseShiftStarts("", why)->Text, "day");
  for (const char* bad : {"6:00", "24:00", "06:60", "06:00,", "06:00,06:00", "06-00", "06:00;14:00", "noon"}) {
    why.clear();
    EXPECT_FALSE(ParseShiftStarts(bad, why)) << bad;
    EXPECT_FALSE(why.empty()) << bad;
  }
}

}  // namespace
}  // namespace vireo::cli
