#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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


// What a production station knows of itself while it runs, as its ports'
// threads tell it: each port's phase, board, region and page, how its boards
// ended, its last log line and what keeps it waiting; the boards passed,
// failed and interrupted, boards per hour once kRateAfterBoards boards have
// ended and the station has run kRateAfterSeconds (before that a rate says
// nothing), and each port's time left once its rate is steady. Its front
// ends read it as plain data (StationWatch). Every call is thread-safe. The
// ports' threads only tell it what happens and wake its watchers; nothing a
// port calls ever waits for a watcher.
class StationStatus final : public station::StationWatch {
 public:
  static constexpr int kRateAfterBoards = 3;
  static constexpr double kRateAfterSeconds = 60;

  // What the station works with, for its viewers' header.
  struct Facts {
    std::string Command;  // "upgrade" or "fonts"
    std::string File;     // as given
    std::string Sha256;
    std::optional<int> DeviceId;
    std::string Operator;
    FileSigner Signer;  // who signed the file, when its signature was checked and good
  };

  explicit StationStatus(std::vector<std::string> ports, Facts facts = {}, StationSetup setup = {});
  void SetFacts(Facts facts);

  void Waiting(std::size_t port);
  void BoardBegins(std::size_t port, int board);
  void Page(std::size_t port, std::string_view region, int page, int pages);
  void BoardEnds(std::size_t port, BoardEnd end, double seconds);
  // Why the board just ended failed (none: it passed); kept until the next
  // board ends.
  void BoardFailed(std::size_t port, const BoardFailure& failure);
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
  };
  // Changes port `port` under the lock, then wakes the watchers.
  template <typename Change>
  void Changed(std::size_t port, Change change);
  station::StationView ViewLocked() const;  // under mutex_

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Port> ports_;
  Facts facts_;
  std::function<std::size_t()> recordsWaiting_;
  std::uint64_t revision_ = 0;
  std::chrono::steady_clock::time_point start_;
  StationSetup setup_;
};

}  // namespace vireo::station
