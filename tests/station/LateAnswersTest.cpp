// How long the answer trigger reads the line after the answer that found a
// board: long enough for the answers to every request the board may still
// answer, as far apart as those requests went out, whatever the board's
// latency, and no longer. Times are made up: the rule is plain arithmetic
// on when the requests went out.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "station/LateAnswers.h"

namespace vireo::station {
namespace {

using namespace std::chrono_literals;
using Clock = LateAnswers::Clock;
using Ms = std::chrono::duration<double, std::milli>;

struct QuietCase {
  const char* Name;
  std::vector<double> SentMs;  // when the requests went out
  double AnsweredMs;           // when the answer that found the board was read
  double GapMs;                // the longest gap that counts; the quiet is it and the spread
};

void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.Name; }

// Quick probes at 115200 baud (1.2 ms of line time, 5 ms after it), a quiet
// probe every 1.5 s (a quarter of a second), probes three times a second
// while the port is idle.
const QuietCase kQuietCases[] = {
    // The answers still to come follow one another as the quick requests did.
    {"QuickProbes", {0, 6.2, 12.4, 18.6, 24.8}, 26.0, 6.2},
    // A board that answers 400 ms late, heard across a quiet probe: its
    // answers to the requests after that probe come a quarter of a second
    // after the one before; a run begun sooner would take one.
    {"AQuietProbeWithinTheLatestAnswer", {0, 6.2, 256.2, 262.4, 268.6}, 400, 250},
    // Found during the quiet probe itself: after its request nothing went
    // out, the quick requests before it were close together.
    {"FoundDuringAQuietProbe", {0, 6.2, 12.4, 18.6}, 120, 6.2},
    // A quiet probe older than the latest answer: the gap after it is none
    // of the found board's (that board would answer 550 ms late).
    {"AQuietProbeLongBefore", {0, 250, 600, 606.2, 612.4}, 800, 6.2},
    // An idle port's probes three times a second.
    {"IdleProbes", {0, 333, 666}, 700, 333},
    // One request only: its own answer, or none to come.
    {"OneRequest", {0}, 2, 0},
    {"NoRequestAnAnswerWaiting", {}, 2, 0},
};

class LateAnswersQuiet : public ::testing::TestWithParam<QuietCase> {};

TEST_P(LateAnswersQuiet, IsTheLongestGapOfTheRequestsThatMayStillBeAnsweredAndTheSpread) {
  const QuietCase& c = GetParam();
  const Clock::time_point t0 = Clock::now();
  const auto at = [t0](double ms) { return t0 + std::chrono::duration_cast<Clock::duration>(Ms(ms)); };
  LateAnswers late;
  for (double ms : c.SentMs) late.Sent(at(ms));
  EXPECT_NEAR(Ms(late.QuietAfterAnswer(at(c.AnsweredMs)) - LateAnswers::Spread()).count(), c.GapMs, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Requests, LateAnswersQuiet, ::testing::ValuesIn(kQuietCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Whatever the board's latency up to the latest answer, every answer still
// to come (each request's time plus that latency, every other one held
// almost the spread longer, as an adapter's latency timer does) follows
// the one before within the quiet: a run that begins after it takes none.
TEST(LateAnswers, NoAnswerStillToComeFollowsTheOneBeforeLaterThanTheQuiet) {
  const Clock::time_point t0 = Clock::now();
  const auto at = [t0](double ms) { return t0 + std::chrono::duration_cast<Clock::duration>(Ms(ms)); };
  // A swap's quick probes at 9600 baud (14.6 ms of line time and 5 ms), a
  // quiet probe at 1.5 s, then quick probes again.
  std::vector<double> sent;
  for (double t = 0; t < 1500; t += 19.6) sent.push_back(t);
  for (double t = 1500 + 264.6; t < 3000; t += 19.6) sent.push_back(t);
  for (double latency = 14.6; latency <= 500; latency += 7.3) {
    for (std::size_t heard = 0; heard < sent.size(); heard += 5) {
      SCOPED_TRACE("latency " + std::to_string(latency) + " ms, first heard request " + std::to_string(heard));
      // The first answer read is the first heard request's; the station
      // stops asking then, its last request the last one sent before.
      const double found = sent[heard] + latency;
      LateAnswers late;
      std::size_t last = 0;
      for (std::size_t i = 0; i < sent.size() && sent[i] < found; ++i) {
        late.Sent(at(sent[i]));
        last = i;
      }
      const double quiet = Ms(late.QuietAfterAnswer(at(found))).count();
      const double held = 0.99 * Ms(LateAnswers::Spread()).count();
      double previous = found;
      for (std::size_t i = heard + 1; i <= last; ++i) {
        const double answer = sent[i] + latency + ((i - heard) % 2 == 1 ? held : 0);
        ASSERT_LT(answer - previous, quiet);
        previous = answer;
      }
    }
  }
}

}  // namespace
}  // namespace vireo::station
