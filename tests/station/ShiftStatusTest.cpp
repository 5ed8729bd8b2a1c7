// A station's shift on an injected clock: which shift a moment is in, the
// counts starting again at the shift's change, the records of the shift read
// back at a start, each port's last boards, the fixture that fails while the
// others pass, and --count as a target.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "station/Shifts.h"
#include "station/StationStatus.h"

namespace vireo::station {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

WallTime At(const char* text) {
  const std::optional<WallTime> at = ParseUtcText(text);
  EXPECT_TRUE(at) << text;
  return at.value_or(WallTime{});
}

ShiftPlan Plan(const char* text) {
  std::string why;
  const std::optional<ShiftPlan> plan = ParseShifts(text, why);
  EXPECT_TRUE(plan) << text << ": " << why;
  return plan.value_or(ShiftPlan{});
}

TEST(Shifts, TextsThatAreShiftsAndTextsThatAreNot) {
  const struct {
    const char* text;
    const char* plan;  // nullptr: refused
  } rows[] = {
      {"06:00,14:00,22:00", "06:00,14:00,22:00"},
      {" 22:00 , 06:00,14:00 ", "06:00,14:00,22:00"},
      {"07:30", "07:30"},
      {"day", "day"},
      {"Day", "day"},
      {"00:00", "00:00"},
      {"", nullptr},
      {"6:00", nullptr},
      {"24:00", nullptr},
      {"06:60", nullptr},
      {"06:00,", nullptr},
      {"06:00;14:00", nullptr},
      {"06:00,06:00", nullptr},
      {"06-00", nullptr},
      {"０６:00", nullptr},
  };
  for (const auto& row : rows) {
    std::string why;
    const std::optional<ShiftPlan> plan = ParseShifts(row.text, why);
    if (row.plan == nullptr) {
      EXPECT_FALSE(plan) << row.text;
      EXPECT_FALSE(why.empty()) << row.text;
    } else {
      ASSERT_TRUE(plan) << row.text << ": " << why;
      EXPECT_EQ(plan->Text(), row.plan) << row.text;
    }
  }
}

// The shift a moment belongs to, in a zone an hour east of UTC: the night
// shift runs past midnight, and the day is one shift from local midnight.
TEST(Shifts, TheShiftUnderWayAndTheNext) {
  const LocalOffset cet = FixedLocalOffset(60);
  const ShiftPlan three = Plan("06:00,14:00,22:00");
  const struct {
    const char* now;
    const ShiftPlan* plan;
    const char* start;
    const char* next;
  } rows[] = {
      // 14:30 local
      {"2027-01-03T13:30:00.000Z", &three, "2027-01-03T13:00:00.000Z", "2027-01-03T21:00:00.000Z"},
      // 14:00 local exactly: the new shift has begun
      {"2027-01-03T13:00:00.000Z", &three, "2027-01-03T13:00:00.000Z", "2027-01-03T21:00:00.000Z"},
      // 02:00 local: the night shift of the day before
      {"2027-01-03T01:00:00.000Z", &three, "2027-01-02T21:00:00.000Z", "2027-01-03T05:00:00.000Z"},
      // 23:30 local on the 2nd (22:30 UTC)
      {"2027-01-02T22:30:00.000Z", &three, "2027-01-02T21:00:00.000Z", "2027-01-03T05:00:00.000Z"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(UtcText(ShiftStartAt(*row.plan, At(row.now), cet)), row.start) << row.now;
    EXPECT_EQ(UtcText(NextShiftStart(*row.plan, At(row.now), cet)), row.next) << row.now;
  }
  const ShiftPlan day;
  // 00:30 local on the 3rd is 23:30 UTC on the 2nd: the day began at local midnight.
  EXPECT_EQ(UtcText(ShiftStartAt(day, At("2027-01-02T23:30:00.000Z"), cet)), "2027-01-02T23:00:00.000Z");
  EXPECT_EQ(LocalTimeOfDay(At("2027-01-02T23:00:00.000Z"), cet, false), "00:00");
  EXPECT_EQ(LocalTimeOfDay(At("2027-01-03T13:03:10.400Z"), cet, true), "14:03:10");
}

TEST(Shifts, TimesAsRecordsWriteThem) {
  EXPECT_EQ(UtcText(At("2027-01-03T14:02:11.123Z")), "2027-01-03T14:02:11.123Z");
  EXPECT_EQ(UtcText(At("2027-01-03T14:02:11Z")), "2027-01-03T14:02:11.000Z");
  for (const char* bad : {"", "2027-01-03", "2027-01-03T14:02:11", "2027-02-30T14:02:11Z", "2027-01-03T25:02:11Z",
                          "2027-01-03T14:02:11.12Z", "2027-01-03T14:02:11.123Zjunk"}) {
    EXPECT_FALSE(ParseUtcText(bad)) << bad;
  }
}

// A station whose clocks the test moves.
struct Clocked {
  WallTime wall = At("2027-01-03T13:30:00.000Z");  // 14:30 local
  steady_clock::time_point steady{};
  std::unique_ptr<StationStatus> status;

  explicit Clocked(std::vector<std::string> ports, const char* shifts = "06:00,14:00,22:00", int count = -1) {
    StationSetup setup;
    setup.Station = "line3-pc";
    setup.Shifts = Plan(shifts);
    setup.Count = count;
    setup.Local = FixedLocalOffset(60);
    setup.Wall = [this] { return wall; };
    setup.Steady = [this] { return steady; };
    status = std::make_unique<StationStatus>(std::move(ports), StationStatus::Facts{}, std::move(setup));
  }
  void Pass(std::size_t port, int board, double seconds = 10) {
    status->BoardBegins(port, board);
    wall += duration_cast<WallTime::duration>(duration<double>(seconds));
    steady += duration_cast<steady_clock::duration>(duration<double>(seconds));
    status->BoardEnds(port, BoardEnd::Passed, seconds, {{}, "SN" + std::to_string(board), "id-" + std::to_string(board), {}});
  }
  void Fail(std::size_t port, int board, const char* kind = "port_lost") {
    status->BoardBegins(port, board);
    wall += 2s;
    steady += 2s;
    EndedBoard ended;
    ended.Failure.Kind = kind;
    ended.Failure.Line = "Port lost.";
    status->BoardEnds(port, BoardEnd::Failed, 2, ended);
  }
};

TEST(ShiftStatus, TheCountsStartAgainAtTheShiftsChange) {
  Clocked station({"A", "B"});
  StationView view = station.status->View();
  EXPECT_EQ(view.Station, "line3-pc");
  EXPECT_EQ(view.Time, "2027-01-03T13:30:00.000Z");
  EXPECT_EQ(view.Shift.Start, "2027-01-03T13:00:00.000Z");
  EXPECT_EQ(view.Shift.StartLocal, "14:00");
  EXPECT_EQ(view.Shift.Shifts, "06:00,14:00,22:00");

  station.Pass(0, 1);
  station.Fail(1, 1);
  station.status->BoardBegins(0, 2);  // under way across the change
  view = station.status->View();
  EXPECT_EQ(view.Total.Boards(), 2);
  ASSERT_EQ(view.Failures.size(), 1u);

  station.wall = At("2027-01-03T21:00:00.000Z");  // 22:00 local
  view = station.status->View();
  EXPECT_EQ(view.Shift.StartLocal, "22:00");
  EXPECT_EQ(view.Total.Boards(), 0) << "a new shift counts from none";
  EXPECT_TRUE(view.Failures.empty());
  EXPECT_TRUE(view.Ports[0].History.empty());
  EXPECT_EQ(view.Ports[0].Phase, PortPhase::Running) << "the board under way goes on";
  station.status->BoardEnds(0, BoardEnd::Passed, 10);
  EXPECT_EQ(station.status->View().Ports[0].Done.Passed, 1) << "it ends in the new shift";
  EXPECT_EQ(station.status->Total().Boards(), 3) << "the run's boards, for its summary and exit status";
}

// With nothing else moving, the shift's change wakes the page's watchers: a
// wall screen does not show the last shift's counts until the next board.
TEST(ShiftStatus, TheShiftsChangeWakesTheWatchers) {
  Clocked station({"A"});
  station.Pass(0, 1);
  const std::uint64_t seen = station.status->View().Revision;
  EXPECT_EQ(station.status->WaitForChange(seen, 0ms), seen);
  station.wall = At("2027-01-03T21:00:00.000Z");
  // Far longer than any run of this test: only the shift's change ends it.
  EXPECT_GT(station.status->WaitForChange(seen, 60s), seen);
  EXPECT_EQ(station.status->View().Total.Boards(), 0);
}

TEST(ShiftStatus, EachPortKeepsItsLastTenBoardsOldestFirst) {
  Clocked station({"A"});
  for (int board = 1; board <= 12; ++board) station.Pass(0, board);
  station.Fail(0, 13, "page_attempts");
  const PortView port = station.status->View().Ports[0];
  ASSERT_EQ(port.History.size(), kHistoryBoards);
  EXPECT_EQ(port.History.front().Board, 4);
  EXPECT_EQ(port.History.front().Serial, "SN4");
  EXPECT_EQ(port.History.front().RecordId, "id-4");
  EXPECT_EQ(port.History.back().Board, 13);
  EXPECT_EQ(port.History.back().End, BoardEnd::Failed);
  EXPECT_EQ(port.History.back().Failure.Kind, "page_attempts");
  EXPECT_EQ(port.Done.Boards(), 13) << "the counts are of the whole shift";
}

// A port failing board after board while another passes is its fixture's
// fault; when every port fails, the boards' or the package's.
TEST(ShiftStatus, CheckTheFixtureThatFailsThreeInARowWhileOthersPass) {
  Clocked station({"A", "B"});
  station.Fail(0, 1);
  station.Fail(0, 2);
  station.Fail(0, 3);
  StationView view = station.status->View();
  EXPECT_EQ(view.Ports[0].FailedInARow, 3);
  EXPECT_FALSE(view.Ports[0].CheckFixture) << "no other port has passed a board";
  station.Fail(1, 1);
  station.Pass(1, 2);
  view = station.status->View();
  EXPECT_TRUE(view.Ports[0].CheckFixture);
  EXPECT_FALSE(view.Ports[1].CheckFixture);
  EXPECT_EQ(view.Ports[1].FailedInARow, 0) << "a pass ends the run of failures";
  ASSERT_EQ(view.Warnings.size(), 1u);
  EXPECT_EQ(view.Warnings[0].Kind, "check_fixture");
  EXPECT_EQ(view.Warnings[0].Port, "A");
  ASSERT_EQ(view.Failures.size(), 1u);
  EXPECT_EQ(view.Failures[0].Cause, "port_lost");
  EXPECT_EQ(view.Failures[0].Count, 4);

  station.status->BoardBegins(0, 4);
  station.status->BoardEnds(0, BoardEnd::Interrupted, 1);
  EXPECT_TRUE(station.status->View().Ports[0].CheckFixture) << "an interrupted board says nothing of the fixture";
  station.Pass(0, 5);
  EXPECT_FALSE(station.status->View().Ports[0].CheckFixture);
}

TEST(ShiftStatus, FailuresByCauseMostFirst) {
  Clocked station({"A"});
  station.Fail(0, 1, "port_lost");
  for (int board = 2; board <= 4; ++board) {
    station.status->BoardBegins(0, board);
    station.status->Page(0, "flash", 201, 512);
    EndedBoard ended;
    ended.Failure.Kind = "page_attempts";
    ended.Failure.Region = "flash";
    ended.Failure.Page = 201;
    ended.Failure.Attempts = {"checksum", "no_answer", "checksum", "no_answer", "no_answer"};
    station.status->BoardEnds(0, BoardEnd::Failed, 3, ended);
  }
  const StationView view = station.status->View();
  ASSERT_EQ(view.Failures.size(), 2u);
  EXPECT_EQ(view.Failures[0].Cause, "no_answer");
  EXPECT_EQ(view.Failures[0].Count, 3);
  EXPECT_EQ(view.Failures[1].Cause, "port_lost");
  EXPECT_EQ(view.Ports[0].LastFailurePages, 512) << "flash page 201 of 512";
}

TEST(ShiftStatus, CountAsATargetWithTheTimeToFinish) {
  Clocked station({"A", "B"}, "day", 5);
  StationView view = station.status->View();
  ASSERT_TRUE(view.Target);
  EXPECT_EQ(view.Target->PerPort, 5);
  EXPECT_EQ(view.Target->Boards, 10);
  EXPECT_EQ(view.Target->Left, 10);
  EXPECT_FALSE(view.Target->SecondsLeft) << "no rate yet";
  // Two boards a port, 60 s each: 4 boards in 120 s of the shift.
  for (int board = 1; board <= 2; ++board) {
    station.status->BoardBegins(1, board);
    station.Pass(0, board, 30);
    station.wall += 30s;
    station.status->BoardEnds(1, BoardEnd::Passed, 60);
  }
  view = station.status->View();
  EXPECT_EQ(view.Target->Left, 6);
  ASSERT_TRUE(view.BoardsPerHour);
  EXPECT_DOUBLE_EQ(*view.BoardsPerHour, 120.0);
  ASSERT_TRUE(view.Target->SecondsLeft);
  EXPECT_DOUBLE_EQ(*view.Target->SecondsLeft, 180.0);
  station.status->Ended(1);
  EXPECT_EQ(station.status->View().Target->Left, 3) << "a port that ended runs no more";

  Clocked endless({"A"});
  EXPECT_FALSE(endless.status->View().Target);
}

BoardRecord Record(const char* time, const char* port, const char* outcome, const char* machine = "m-1",
                   const char* host = "line3-pc") {
  BoardRecord record;
  record.Time = time;
  record.Port = port;
  record.Outcome = outcome;
  record.MachineId = machine;
  record.Station = host;
  record.Seconds = 10;
  record.Board = 7;
  record.RecordId = std::string("rec-") + time;
  if (std::string(outcome) == "failed") record.Failure.Kind = "no_version";
  return record;
}

// The journal holds every station's records of every shift (a journal
// copied from another PC, a shared folder): only this one's, of the shift
// under way, count.
TEST(ShiftStatus, RecordsReadBackAtTheStartAreTheShiftsOfThisStation) {
  Clocked station({"A", "B"});
  const std::vector<BoardRecord> records = {
      Record("2027-01-03T12:59:59.999Z", "A", "passed"),             // the shift before
      Record("2027-01-03T13:00:00.000Z", "A", "passed"),
      Record("2027-01-03T13:05:00.000Z", "A", "failed"),
      Record("2027-01-03T13:06:00.000Z", "B", "passed", "m-2"),      // another machine
      Record("2027-01-03T13:07:00.000Z", "B", "passed", "", "other"),  // no machine id, another host
      Record("2027-01-03T13:08:00.000Z", "B", "interrupted", "", "line3-pc"),
      Record("2027-01-03T13:09:00.000Z", "C", "passed"),             // a port not in this run (another station here?)
      Record("2027-01-03T13:10:00.000Z", "A", "passed"),
      Record("not a time", "A", "passed"),
      Record("2027-01-03T14:00:00.000Z", "A", "passed"),             // after now: a clock that jumped
  };
  EXPECT_EQ(station.status->TakeRecords(records, "m-1", "line3-pc"), 4u);
  const StationView view = station.status->View();
  EXPECT_EQ(view.Total.Passed, 2);
  EXPECT_EQ(view.Total.Failed, 1);
  EXPECT_EQ(view.Total.Interrupted, 1);
  EXPECT_EQ(view.Ports[0].Done.Boards(), 3);
  ASSERT_EQ(view.Ports[0].History.size(), 3u);
  EXPECT_EQ(view.Ports[0].History[1].End, BoardEnd::Failed);
  EXPECT_EQ(view.Ports[0].History[1].Time, "2027-01-03T13:05:00.000Z");
  EXPECT_EQ(view.Ports[0].History[1].RecordId, "rec-2027-01-03T13:05:00.000Z");
  EXPECT_EQ(view.Ports[1].History.size(), 1u);
  EXPECT_EQ(view.Ports[1].History[0].Failure.Kind, "interrupted") << "an older record's end, as its kind";
  // This run's board counter starts from none: the boards read back are history.
  EXPECT_EQ(view.Ports[0].Board, 0);
  EXPECT_FALSE(view.Ports[0].LastEnd);
  EXPECT_FALSE(view.Ports[1].LastFailure.Failed());
  ASSERT_EQ(view.Failures.size(), 1u);
  EXPECT_EQ(view.Failures[0].Cause, "no_version");
  // The shift's rate counts from the first board's start read back (12:59:50
  // UTC is before the shift: from its start), 4 boards in 30 minutes.
  ASSERT_TRUE(view.BoardsPerHour);
  EXPECT_DOUBLE_EQ(*view.BoardsPerHour, 8.0);

  // The boards of this run add to them; the run's summary is of its own.
  station.Pass(0, 1);
  EXPECT_EQ(station.status->View().Ports[0].Done.Passed, 3);
  EXPECT_EQ(station.status->Total().Boards(), 1);
  EXPECT_EQ(station.status->PortCounts(0).Passed, 1);
}

TEST(ShiftStatus, WarningsSayWhatIsWrongAndSinceWhen) {
  Clocked station({"A", "B", "C"});
  station.status->SetFacts({"upgrade", "fw.pkg", "", std::nullopt, "me", {}, true});
  station.status->ReadRecordsWaiting(std::function<RecordsWaitingFacts()>([&] {
    return RecordsWaitingFacts{12, "the database cannot be reached", At("2027-01-03T13:03:10.000Z")};
  }));
  station.status->LockRefused(0, "held by another Vireo Boot Loader run (pid 812)");
  station.status->CannotOpen(1, "No such file or directory");
  station.status->BoardBegins(2, 1);
  station.status->BoardEnds(2, BoardEnd::Passed, 10);
  station.status->Leaving(2, "1 s without an answer", 0);
  station.status->Unwatched(2, "could not watch the fixture for 12 s: take the board out and put it back");
  const StationView view = station.status->View();
  std::vector<std::string> kinds;
  for (const StationWarning& w : view.Warnings) kinds.push_back(w.Kind + ":" + w.Port);
  EXPECT_EQ(kinds, (std::vector<std::string>{"records_waiting:", "unsigned:", "port_lock:A", "port_open:B",
                                               "fixture:C"}));
  EXPECT_EQ(view.Warnings[0].Text, "12 records waiting for the database: the database cannot be reached since 14:03:10");
  EXPECT_EQ(view.Warnings[0].Since, "2027-01-03T13:03:10.000Z");
  EXPECT_EQ(view.Warnings[2].Since, "2027-01-03T13:30:00.000Z");

  station.status->SetFacts({"upgrade", "fw.pkg", "", std::nullopt, "me", {"ABCD", "release"}, true});
  station.status->CannotOpen(1, "");
  station.status->Waiting(0);
  station.status->ReadRecordsWaiting(std::function<RecordsWaitingFacts()>([] { return RecordsWaitingFacts{}; }));
  station.status->BoardBegins(2, 2);
  EXPECT_TRUE(station.status->View().Warnings.empty());

  // Records that stay with no error to tell (a server that hangs): said
  // once they have waited a while, since they were first seen.
  station.status->ReadRecordsWaiting(std::function<RecordsWaitingFacts()>([] { return RecordsWaitingFacts{3, "", std::nullopt}; }));
  EXPECT_TRUE(station.status->View().Warnings.empty()) << "records on their way";
  station.wall += 11s;
  const StationView stayed = station.status->View();
  ASSERT_EQ(stayed.Warnings.size(), 1u);
  EXPECT_EQ(stayed.Warnings[0].Text, "3 records waiting for the database since 14:30:00");
  EXPECT_EQ(stayed.Warnings[0].Since, "2027-01-03T13:30:00.000Z");
}


// A board ends when its record says: the status clock comes a few
// milliseconds later. Live and read back after a restart, the board counts in
// the same shift under the same time (the page knows an acknowledged failure
// again by it).
TEST(ShiftStatus, ABoardCountsInTheShiftOfItsRecordsTime) {
  struct Case {
    const char* recorded;
    const char* endsAt;  // the status clock at its end
    int counted;         // in the shift under way at endsAt
  };
  const Case cases[] = {
      {"2027-01-03T20:59:59.995Z", "2027-01-03T21:00:00.003Z", 0},  // recorded in the shift that ended
      {"2027-01-03T21:00:00.001Z", "2027-01-03T21:00:00.003Z", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded);
    Clocked live({"A"});
    live.status->BoardBegins(0, 1);
    live.wall = At(c.endsAt);
    EndedBoard ended;
    ended.Failure.Kind = "no_version";
    ended.RecordId = std::string("rec-") + c.recorded;
    ended.RecordTime = c.recorded;
    live.status->BoardEnds(0, BoardEnd::Failed, 2, ended);
    const StationView liveView = live.status->View();
    EXPECT_EQ(liveView.Total.Boards(), c.counted);

    Clocked restarted({"A"});
    restarted.wall = At(c.endsAt);
    restarted.status->TakeRecords({Record(c.recorded, "A", "failed")}, "m-1", "line3-pc");
    const StationView backView = restarted.status->View();
    EXPECT_EQ(backView.Total.Boards(), c.counted);
    ASSERT_EQ(liveView.Ports[0].History.size(), backView.Ports[0].History.size());
    if (c.counted == 0) continue;
    EXPECT_EQ(liveView.Ports[0].History[0].Time, c.recorded);
    EXPECT_EQ(backView.Ports[0].History[0].Time, c.recorded);
    EXPECT_EQ(liveView.Ports[0].History[0].RecordId, backView.Ports[0].History[0].RecordId);
  }
}

}  // namespace
}  // namespace vireo::station
