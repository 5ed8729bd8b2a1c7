#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cli/RateEstimate.h"

namespace vireo::cli {

// How a board of a station ended.
enum class BoardEnd { Passed, Failed, Interrupted };
const char* BoardEndName(BoardEnd end);  // "passed", "failed", "interrupted"

// What the station shows of itself on a terminal: a header line (boards
// passed, failed, interrupted, and boards per hour once kRateAfterBoards
// boards have ended and the station has run kRateAfterSeconds: before that a
// rate says nothing) and one line a port (waiting, region and page with the
// time left once the rate is steady, the last board's end, how long the port
// has waited for its board to leave), and what its summary counts. Every
// call is thread-safe.
class StationStatus {
 public:
  static constexpr int kRateAfterBoards = 3;
  static constexpr double kRateAfterSeconds = 60;

  explicit StationStatus(std::vector<std::string> ports);

  void Waiting(std::size_t port);
  void BoardBegins(std::size_t port, int board);
  void Page(std::size_t port, std::string_view region, int page, int pages);
  void BoardEnds(std::size_t port, BoardEnd end, double seconds);
  // The board just done is being taken away: the port needs `needs` (to
  // follow "needs") and has waited `waited` seconds so far.
  void Leaving(std::size_t port, const std::string& needs, double waited);
  // The port's run lock is another run's (`why`: "held by ..."): the port
  // waits and tries again; no board is counted.
  void LockRefused(std::size_t port, const std::string& why);
  void Ended(std::size_t port);

  // The lines to draw, header first.
  std::vector<std::string> Lines() const;

  struct Counts {
    int Passed = 0;
    int Failed = 0;
    int Interrupted = 0;
  };
  Counts PortCounts(std::size_t port) const;
  Counts Total() const;

 private:
  enum class State { Waiting, Running, Leaving, LockRefused, Ended };
  struct Port {
    std::string Name;
    State Now = State::Waiting;
    int Board = 0;
    std::string Region;
    int Page = 0;
    int Pages = 0;
    BoardEnd Last = BoardEnd::Passed;
    bool HasLast = false;
    std::chrono::steady_clock::time_point Began{};
    std::string Needs;   // what the port needs before the next board (Leaving)
    double Waited = 0;   // seconds it has waited for the board to leave
    std::string Refused; // why its lock was refused (LockRefused)
    RateEstimate Boards;
    Counts Done;
  };

  mutable std::mutex mutex_;
  std::vector<Port> ports_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace vireo::cli
