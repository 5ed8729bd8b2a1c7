// The station's state as its viewers read it: what each port shows after
// what happened on it, the terminal's line drawn from the same view, and the
// watchers woken by every change and by nothing else.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "cli/StationLines.h"
#include "station/StationStatus.h"

namespace vireo::station {
namespace {

using station::PortPhase;
using namespace std::chrono_literals;

// One row of the table: calls run on a fresh two-port status, then what port 0's view and its
// terminal line must hold afterwards. Rows fill the fields by position, so a field added in the
// middle shifts the values in each row.
struct PortCase {
  const char* Name;
  std::function<void(StationStatus&)> Happened;  // on port 0 of COM1, COM22
  PortPhase Phase;
  int Board;
  std::optional<station::BoardEnd> LastEnd;
  std::string Problem;
  std::string LastLine;
  std::string Line;  // port 0's status line on the terminal
};

// The rows share one pair of port names. "COM1" is followed by three spaces in the expected lines,
// which makes it as wide as "COM22" plus two, so a longer second name would call for new expected
// texts.
const PortCase kPortCases[] = {
    {"fresh", [](StationStatus&) {}, PortPhase::Waiting, 0, std::nullopt, "", "",
     "COM1   waiting for board 1  [0 passed, 0 failed]"},
    {"connecting",
     [](StationStatus& s) { s.BoardBegins(0, 1); },
     PortPhase::Running, 1, std::nullopt, "", "", "COM1   board 1: connecting  [0 passed, 0 failed]"},
    {"sending a page",
     [](StationStatus& s) {
       // Two lines are logged and the later one must be LastLine. The page shows up in the
       // terminal line as "Firmware 3/40" in place of "connecting".
       s.BoardBegins(0, 1);
       s.LogLine(0, "Connecting....");
       s.Page(0, "Firmware", 3, 40);
       s.LogLine(0, "Sending firmware.");
     },
     PortPhase::Running, 1, std::nullopt, "", "Sending firmware.",
     "COM1   board 1: Firmware 3/40  [0 passed, 0 failed]"},
    {"failed, leaving",
     [](StationStatus& s) {
       // BoardEnds moves the failed count to 1, and Leaving then sets the phase without losing how
       // the board ended. The 7.9 seconds are cut down to 0:07, not rounded up to 0:08.
       s.BoardBegins(0, 1);
       s.LogLine(0, "No answer from the device.");
       s.BoardEnds(0, station::BoardEnd::Failed, 2.5);
       s.Leaving(0, "1 s without an answer", 7.9);
     },
     PortPhase::Leaving, 1, station::BoardEnd::Failed, "", "No answer from the device.",
     "COM1   board 1 failed, waiting 0:07 for it to leave (needs 1 s without an answer)  [0 passed, 1 failed]"},
    {"passed, waiting for the next",
     [](StationStatus& s) {
       // Board stays at 1, the last board begun, while the terminal line names the one after it,
       // board 2.
       s.BoardBegins(0, 1);
       s.BoardEnds(0, station::BoardEnd::Passed, 5);
       s.Waiting(0);
     },
     PortPhase::Waiting, 1, station::BoardEnd::Passed, "", "",
     "COM1   waiting for board 2 (board 1 passed)  [1 passed, 0 failed]"},
    {"cannot be opened",
     [](StationStatus& s) { s.CannotOpen(0, "no such port"); },
     PortPhase::Waiting, 0, std::nullopt, "no such port", "", "COM1   waiting for board 1  [0 passed, 0 failed]"},
    {"opened again",
     [](StationStatus& s) {
       // An empty text takes the problem back. In the row above, the problem is expected in the
       // view alone: the terminal line reads the same with or without it, unlike that of a refused
       // lock.
       s.CannotOpen(0, "no such port");
       s.CannotOpen(0, "");
     },
     PortPhase::Waiting, 0, std::nullopt, "", "", "COM1   waiting for board 1  [0 passed, 0 failed]"},
    {"lock refused",
     [](StationStatus& s) { s.LockRefused(0, "held by another Vireo Boot Loader run (pid 7)"); },
     PortPhase::LockRefused, 0, std::nullopt, "held by another Vireo Boot Loader run (pid 7)", "",
     "COM1   waiting for its run lock, held by another Vireo Boot Loader run (pid 7)  [0 passed, 0 failed]"},
    {"lock had again",
     [](StationStatus& s) {
       // Waiting by itself must undo the refusal, both the phase and the problem text; no second
       // LockRefused with an empty text is needed.
       s.LockRefused(0, "held by another Vireo Boot Loader run (pid 7)");
       s.Waiting(0);
     },
     PortPhase::Waiting, 0, std::nullopt, "", "", "COM1   waiting for board 1  [0 passed, 0 failed]"},
    {"waiting for its serial number",
     [](StationStatus& s) {
       // The problem takes the place of "connecting" in the line while the phase stays Running.
       // Starting at board 2 leaves both totals at 0, since they count boards that ended and do
       // not follow the board number.
       s.BoardBegins(0, 2);
       s.RunProblem(0, "waiting for its serial number: the database cannot be reached");
     },
     PortPhase::Running, 2, std::nullopt, "waiting for its serial number: the database cannot be reached", "",
     "COM1   board 2: waiting for its serial number: the database cannot be reached  [0 passed, 0 failed]"},
    {"serial number had",
     [](StationStatus& s) {
       s.BoardBegins(0, 2);
       s.RunProblem(0, "waiting for its serial number: the database cannot be reached");
       // Once the empty text has cleared the problem, the page that follows is shown again as
       // "flash 1/3".
       s.RunProblem(0, "");
       s.Page(0, "flash", 1, 3);
     },
     PortPhase::Running, 2, std::nullopt, "", "", "COM1   board 2: flash 1/3  [0 passed, 0 failed]"},
    {"could not watch",
     [](StationStatus& s) {
       s.BoardBegins(0, 1);
       s.BoardEnds(0, station::BoardEnd::Passed, 5);
       s.Leaving(0, "1 s without an answer", 0);
       // Unwatched comes between two Leaving calls to show that the later one does not wipe the
       // problem. The line gives the problem instead of a countdown, so the 14 seconds appear
       // nowhere in it.
       s.Unwatched(0, "could not watch the fixture for 12 s: take the board out and put it back");
       s.Leaving(0, "1 s without an answer", 14);
     },
     PortPhase::Leaving, 1, station::BoardEnd::Passed,
     "could not watch the fixture for 12 s: take the board out and put it back", "",
     "COM1   board 1 passed: could not watch the fixture for 12 s: take the board out and put it back  [1 passed, 0 "
     "failed]"},
    {"fixture seen empty again",
     [](StationStatus& s) {
       s.BoardBegins(0, 1);
       s.BoardEnds(0, station::BoardEnd::Passed, 5);
       s.Unwatched(0, "could not watch the fixture for 12 s: take the board out and put it back");
       s.Leaving(0, "1 s without an answer", 14);
       // The problem belongs to board 1's departure: by the time board 2 is leaving, it must be
       // gone and the countdown back, here 0:01. Both passes still count, giving 2 passed.
       s.Waiting(0);
       s.BoardBegins(0, 2);
       s.BoardEnds(0, station::BoardEnd::Passed, 5);
       s.Leaving(0, "1 s without an answer", 1);
     },
     PortPhase::Leaving, 2, station::BoardEnd::Passed, "", "",
     "COM1   board 2 passed, waiting 0:01 for it to leave (needs 1 s without an answer)  [2 passed, 0 failed]"},
    {"interrupted, ended",
     [](StationStatus& s) {
       // An interrupted board is named in the line but adds to neither number in the brackets, so
       // they stay at 0 and 0.
       s.BoardBegins(0, 4);
       s.BoardEnds(0, station::BoardEnd::Interrupted, 1);
       s.Ended(0);
     },
     PortPhase::Ended, 4, station::BoardEnd::Interrupted, "", "",
     "COM1   ended (board 4 interrupted)  [0 passed, 0 failed]"},
};

class PortStates : public testing::TestWithParam<PortCase> {};

TEST_P(PortStates, ViewAndLineSayTheSame) {
  const PortCase& c = GetParam();
  StationStatus status({"COM1", "COM22"});
  c.Happened(status);
  const station::StationView view = status.View();
  // An assertion that stops the test, because the indexing below would read past the end of a
  // shorter list.
  ASSERT_EQ(view.Ports.size(), 2u);
  const station::PortView& port = view.Ports[0];
  EXPECT_EQ(port.Name, "COM1");
  EXPECT_EQ(port.Phase, c.Phase);
  EXPECT_EQ(port.Board, c.Board);
  EXPECT_EQ(port.LastEnd, c.LastEnd);
  EXPECT_EQ(port.Problem, c.Problem);
  EXPECT_EQ(port.LastLine, c.LastLine);
  // Each row acts on port 0 alone, so a change that lands on the wrong port, or on both, shows
  // here.
  EXPECT_EQ(view.Ports[1].Phase, PortPhase::Waiting) << "the other port is untouched";
  EXPECT_EQ(view.Ports[1].Board, 0);
  // Three lines for two ports: the station's summary comes first, so port 0 is at index 1.
  const std::vector<std::string> lines = cli::StationStatusLines(status.View());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], c.Line);
}

INSTANTIATE_TEST_SUITE_P(Station, PortStates, testing::ValuesIn(kPortCases),
                         [](const testing::TestParamInfo<PortCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores here, and the
                           // names must be unique. "failed, leaving" becomes "failed__leaving"; a
                           // row name with other punctuation, such as a hyphen, needs its
                           // character added to the test below.
                           std::string name = info.param.Name;
                           for (char& ch : name) {
                             if (ch == ' ' || ch == ',') ch = '_';
                           }
                           return name;
                         });

TEST(StationView, HeaderFactsTotalsAndTheEnd) {
  // The facts are given by position: command, file, hash, device id, operator, and a last field
  // left empty.
  StationStatus status({"A", "B"}, {"upgrade", "fw.pkg", "ab12", 17, "line 3", {}});
  station::StationView view = status.View();
  EXPECT_EQ(view.Command, "upgrade");
  EXPECT_EQ(view.File, "fw.pkg");
  EXPECT_EQ(view.Sha256, "ab12");
  EXPECT_EQ(view.DeviceId, 17);
  EXPECT_EQ(view.Operator, "line 3");
  EXPECT_FALSE(view.Ended);

  // The boards are spread over both ports, one passed on A, one failed and one interrupted on B,
  // so the totals below are right only if they add up across ports.
  status.BoardBegins(0, 1);
  status.BoardEnds(0, station::BoardEnd::Passed, 4);
  status.BoardBegins(1, 1);
  status.BoardEnds(1, station::BoardEnd::Failed, 1);
  status.BoardBegins(1, 2);
  status.BoardEnds(1, station::BoardEnd::Interrupted, 1);
  status.Ended(1);
  view = status.View();
  EXPECT_FALSE(view.Ended) << "one port still runs";
  EXPECT_EQ(view.Total.Passed, 1);
  EXPECT_EQ(view.Total.Failed, 1);
  EXPECT_EQ(view.Total.Interrupted, 1);
  // One failed and one interrupted board make 2, so an interrupted board counts as done on its
  // port.
  EXPECT_EQ(view.Ports[1].Done.Boards(), 2);
  // Three boards in well under a minute: a rate would promise too much.
  EXPECT_FALSE(view.BoardsPerHour);
  EXPECT_EQ(cli::StationStatusLines(status.View())[0], "Station: 1 passed, 1 failed, 1 interrupted");

  // The station has ended only when its last running port has.
  status.Ended(0);
  EXPECT_TRUE(status.View().Ended);
}

// A page sent again shows its attempt until the page or the board ends; a
// failed board's failure stays with the port until its next board ends, and
// its last line is the one that says why.
TEST(StationView, AttemptUnderWayAndTheLastFailure) {
  StationStatus status({"A"});
  status.BoardBegins(0, 1);
  status.Attempt(0, 1, 5);
  EXPECT_EQ(status.View().Ports[0].Attempt, 0) << "a first attempt is no retry";
  status.Attempt(0, 3, 5);
  EXPECT_EQ(status.View().Ports[0].Attempt, 3);
  EXPECT_EQ(status.View().Ports[0].AttemptsOf, 5);
  status.LogLine(0, "Flash sending error.");
  BoardFailure failure;
  failure.Kind = "page_attempts";
  failure.Region = "flash";
  failure.Page = 4;
  failure.Attempts = {"checksum", "checksum", "checksum", "checksum", "no_answer"};
  failure.Line = "      Confirmation error - attempt 5/5.";
  status.BoardEnds(0, station::BoardEnd::Failed, 2);
  // Called after BoardEnds, this supplies the reason for the failure. Its Line must replace "Flash
  // sending error." as the port's last line, although that was logged earlier through LogLine.
  status.BoardFailed(0, failure);
  station::PortView port = status.View().Ports[0];
  EXPECT_EQ(port.Attempt, 0);
  EXPECT_EQ(port.LastFailure.Kind, "page_attempts");
  EXPECT_EQ(port.LastFailure.Attempts, failure.Attempts);
  EXPECT_EQ(port.LastLine, failure.Line);

  status.BoardBegins(0, 2);
  EXPECT_EQ(status.View().Ports[0].LastFailure.Kind, "page_attempts") << "kept while the next board runs";
  status.BoardEnds(0, station::BoardEnd::Passed, 2);
  // An empty failure after a pass is what leaves Failed() false here.
  status.BoardFailed(0, {});
  EXPECT_FALSE(status.View().Ports[0].LastFailure.Failed());
}

TEST(StationView, TimeLeftOnceTheRateIsSteady) {
  StationStatus status({"A"});
  status.BoardBegins(0, 1);
  status.BoardEnds(0, station::BoardEnd::Passed, 100);
  status.BoardBegins(0, 2);
  EXPECT_FALSE(status.View().Ports[0].SecondsLeft) << "one board is no rate";
  status.BoardEnds(0, station::BoardEnd::Failed, 1);
  status.BoardBegins(0, 3);
  EXPECT_FALSE(status.View().Ports[0].SecondsLeft) << "a failed board ends early: no part of the rate";
  status.BoardEnds(0, station::BoardEnd::Passed, 100);
  status.BoardBegins(0, 4);
  const auto left = status.View().Ports[0].SecondsLeft;
  // Stops the test before an empty optional is dereferenced.
  ASSERT_TRUE(left);
  // Two passed boards of 100 s give about 100 s, less the moment board 4 has already run; the
  // lower bound leaves ten seconds for a slow machine. Had the 1 s failure been counted, the
  // average would be (100 + 1 + 100) / 3 = 67 and fall below it.
  EXPECT_GT(*left, 90);
  EXPECT_LE(*left, 100);
  EXPECT_EQ(status.View().Ports[0].Page, 0) << "a new board begins unsent";
}

TEST(StationWatch, EveryChangeMovesTheRevision) {
  StationStatus status({"A"});
  // The changes run in this order on one status. The first, Waiting on a port that is already
  // waiting, must move the revision too, and so must SetFacts, which names no port.
  const std::vector<std::function<void()>> changes = {
      [&] { status.Waiting(0); },
      [&] { status.BoardBegins(0, 1); },
      [&] { status.LogLine(0, "Connecting...."); },
      [&] { status.Page(0, "Firmware", 1, 2); },
      [&] { status.BoardEnds(0, station::BoardEnd::Passed, 1); },
      [&] { status.Leaving(0, "its port to go away", 0.5); },
      [&] { status.LockRefused(0, "held by X"); },
      [&] { status.CannotOpen(0, "gone"); },
      [&] { status.SetFacts({"fonts", "a.fnt", "", std::nullopt, "me", {}}); },
      [&] { status.Ended(0); },
  };
  std::uint64_t seen = status.View().Revision;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    changes[i]();
    const std::uint64_t now = status.View().Revision;
    EXPECT_GT(now, seen) << "change " << i;
    // Moving the mark along makes each change prove its own step; against the starting revision,
    // one early change would satisfy all the later checks.
    seen = now;
  }
}

TEST(StationWatch, AWaiterIsWokenByAChange) {
  StationStatus status({"A"});
  // Read before the waiter starts. If BoardBegins runs before the other thread is waiting, the
  // revision is already past this one and the wait returns at once, so no wake is lost.
  const std::uint64_t seen = status.View().Revision;
  // Far longer than any run of this test: only the change ends the wait.
  auto waiter = std::async(std::launch::async, [&] { return status.WaitForChange(seen, 60s); });
  status.BoardBegins(0, 1);
  // The bound is half the waiter's own 60 s, so a wait that merely timed out cannot pass as a
  // wake.
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  EXPECT_GT(waiter.get(), seen);
}

TEST(StationWatch, NoWakeWithoutAChange) {
  StationStatus status({"A"});
  status.Waiting(0);
  const std::uint64_t seen = status.View().Revision;
  // With nothing changed, the wait lasts its 20 ms and gives back the same revision, which is how
  // a caller tells a timeout from a change.
  EXPECT_EQ(status.WaitForChange(seen, 20ms), seen);
  status.Page(0, "Firmware", 1, 1);
  // A revision already past the one seen is told at once.
  EXPECT_GT(status.WaitForChange(seen, 60s), seen);
  // A caller whose revision is ahead of the station's gets the real one back; the zero timeout
  // keeps the test from waiting.
  EXPECT_EQ(status.WaitForChange(seen + 1000, 0ms), status.View().Revision);
}

}  // namespace
}  // namespace vireo::station
