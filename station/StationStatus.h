#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/BoardLog.h"
#include "base/CommandHost.h"
#include "station/RateEstimate.h"
#include "station/Shifts.h"
#include "station/StationView.h"

namespace vireo::station {

const char* BoardEndName(BoardEnd end);  // "passed", "failed", "interrupted"

// How a station keeps its shift and its clocks (tests inject them).
struct StationSetup {
  std::string Station;  // [Station] Name=, else the host name
  ShiftPlan Shifts;     // the day when empty
  int Count = -1;       // --count: boards a port (0 or less: no target)
  LocalOffset Local;    // none: the system's time zone
  std::function<WallTime()> Wall;  // none: the system's clock
  std::function<std::chrono::steady_clock::time_point()> Steady;  // none: the steady clock
};

// What the station knows of a board at its end beside how it ended.
struct EndedBoard {
  BoardFailure Failure;  // none when it passed
  std::string Serial;    // the serial number written into it; empty: none
  std::string RecordId;  // its record's id; empty: no record was written
  std::string RecordTime;  // its record's time (UTC text); empty: no record was written
};

// What waits in the journal for the database, and why.
struct RecordsWaitingFacts {
  std::size_t Count = 0;
  std::string Why;                   // "the database cannot be reached"; empty while the sends go
  std::optional<WallTime> Since;     // since when (the first round that failed)
};

// What a production station knows of itself while it runs, as its ports'
// threads tell it: each port's phase, board, region and page, how its boards
// ended, its last log line and what keeps it waiting; the boards passed,
// failed and interrupted, boards per hour once kRateAfterBoards boards have
// ended and the shift has run kRateAfterSeconds (before that a rate says
// nothing), and each port's time left once its rate is steady. The counts,
// the failures by cause and each port's last boards are of the shift under
// way (StationSetup): the records of the shift read back from the journal
// at the start (TakeRecords) and every board since; they start again at the
// shift's change, which wakes the watchers by itself. What the line should
// mend is said as warnings. Its front ends read it as plain data
// (StationWatch). Every call is thread-safe. The ports' threads only tell
// it what happens and wake its watchers; nothing a port calls ever waits
// for a watcher.
class StationStatus final : public station::StationWatch {
 public:
  static constexpr int kRateAfterBoards = 3;
  static constexpr double kRateAfterSeconds = 60;
  // Records that wait this long for the database are a warning even when
  // the sender has no error to tell (a server that hangs).
  static constexpr std::chrono::seconds kRecordsWaitingSaidAfter{10};

  // What the station works with, for its viewers' header.
  struct Facts {
    std::string Command;  // "upgrade" or "fonts"
    std::string File;     // as given
    std::string Sha256;
    std::optional<int> DeviceId;
    std::string Operator;
    FileSigner Signer;  // who signed the file, when its signature was checked and good
    // Keys are configured or signatures required: a file without a good
    // signature is said as a warning.
    bool SignatureExpected = false;
  };

  explicit StationStatus(std::vector<std::string> ports);
  StationStatus(std::vector<std::string> ports, Facts facts);
  StationStatus(std::vector<std::string> ports, Facts facts, StationSetup setup);
  void SetFacts(Facts facts);

  void Waiting(std::size_t port);
  void BoardBegins(std::size_t port, int board);
  void Page(std::size_t port, std::string_view region, int page, int pages);
  void BoardEnds(std::size_t port, BoardEnd end, double seconds, const EndedBoard& ended = {});
  // Why the board just ended failed (none: it passed), when BoardEnds was
  // not told; kept until the next board ends.
  void BoardFailed(std::size_t port, const BoardFailure& failure);
  // The journal's records (oldest first) read back at the start: those of
  // this station (the same machine id when the record has one, else the
  // same station name as the records write it, `hostName`) that ended in
  // the shift under way on a port of this run count as the boards of the
  // port of that name (the station's counts are its ports'). Returns how
  // many were taken.
  std::size_t TakeRecords(const std::vector<BoardRecord>& records, const std::string& machineId,
                          const std::string& hostName);
  // The start of the shift under way, on the station's clock.
  WallTime ShiftStart() const;
  // The page under way goes out for the `attempt`th time of at most `of`.
  void Attempt(std::size_t port, int attempt, int of);
  // The board just done is being taken away: the port needs `needs` (to
  // follow "needs") and has waited `waited` seconds so far.
  void Leaving(std::size_t port, const std::string& needs, double waited);
  // The port's run lock is another run's (`why`: "held by ..."): the port
  // waits and tries again; no board is counted.
  void LockRefused(std::size_t port, const std::string& why);
  // The board just begun was not run (nothing was sent to it): the port
  // shows `lastBoard` again, and `why` as its last line.
  void NoBoardRun(std::size_t port, int lastBoard, const std::string& why);
  void Ended(std::size_t port);
  // With a database: how many records wait in the journal, read whenever
  // the station is looked at.
  void ReadRecordsWaiting(std::function<std::size_t()> read);
  // The same, with why they wait and since when (said as a warning).
  void ReadRecordsWaiting(std::function<RecordsWaitingFacts()> read);
  // A log line of the port's board under way (called for every line: it
  // only keeps the last).
  void LogLine(std::size_t port, std::string_view line);
  // Why the port cannot be opened now while it waits for a board; an empty
  // text once it opens again.
  void CannotOpen(std::size_t port, const std::string& why);
  // What keeps the board under way from going on ("waiting for its serial
  // number: ..."); an empty text once nothing does. Shown while it runs.
  void RunProblem(std::size_t port, const std::string& why);
  // The port could not watch its fixture while its board was to leave
  // (`why`: "could not watch the fixture for 12 s: ..."): shown until the
  // next board begins.
  void Unwatched(std::size_t port, const std::string& why);

  station::StationView View() const override;
  std::uint64_t WaitForChange(std::uint64_t seen, std::chrono::milliseconds timeout) const override;

  // The boards of this run (not of the shift: none read back, none let go
  // at a shift's change), for the summary and the exit status.
  using Counts = station::BoardCounts;
  Counts PortCounts(std::size_t port) const;
  Counts Total() const;

 private:
  struct Port {
    station::PortView Shown;  // SecondsLeft and Problem are made by View()
    std::chrono::steady_clock::time_point Began{};
    std::string Refused;     // why its lock was refused (LockRefused)
    std::string CannotOpen;  // why it cannot be opened now
    std::string RunProblem;  // what keeps the board under way waiting
    std::string Unwatched;   // why the port waits for its fixture to be empty
    RateEstimate Boards;
    BoardCounts Run;  // the boards ended in this run
    WallTime RefusedSince{}, CannotOpenSince{}, UnwatchedSince{};
  };
  // Changes port `port` under the lock, then wakes the watchers.
  template <typename Change>
  void Changed(std::size_t port, Change change);
  station::StationView ViewLocked() const;  // under mutex_
  // Starts the next shift once the clock is past its start (under mutex_).
  void RollShiftLocked(WallTime now) const;
  // Counts a board that ended at `at` on port `port`, under mutex_.
  void CountLocked(std::size_t port, const BoardHistoryEntry& board, WallTime at);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Mutable: a view taken past the shift's change starts the new shift.
  mutable std::vector<Port> ports_;
  mutable WallTime shiftStart_{};
  mutable WallTime nextShift_{};
  mutable WallTime rateFrom_{};            // the shift's rate counts from here
  mutable std::map<std::string, int> causes_;  // the shift's failures by cause
  WallTime wallStart_{};
  Facts facts_;
  std::function<RecordsWaitingFacts()> recordsWaiting_;
  mutable std::optional<WallTime> waitingSince_;  // when records were first seen waiting
  mutable std::uint64_t revision_ = 0;  // a view past the shift's change moves it
  std::chrono::steady_clock::time_point start_;
  StationSetup setup_;
};

}  // namespace vireo::station
