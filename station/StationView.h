#pragma once

// What a production station shows of itself, as plain data: the one model
// that its front ends read (the status lines on a terminal, the live page,
// the /status document). Nothing here formats for a screen.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/BoardFailure.h"

namespace vireo::station {

// How a board of a station ended.
enum class BoardEnd { Passed, Failed, Interrupted };

// What a port of a station is doing now.
enum class PortPhase {
  Waiting,      // for its next board
  Running,      // a board is under way
  Leaving,      // waiting for the board just done to be taken away
  LockRefused,  // another run holds the port's run lock; tried again
  Ended,        // the port's loop has ended
};

struct BoardCounts {
  int Passed = 0;
  int Failed = 0;
  int Interrupted = 0;
  int Boards() const { return Passed + Failed + Interrupted; }
};

struct PortView {
  std::string Name;  // as given on the command line
  PortPhase Phase = PortPhase::Waiting;
  int Board = 0;                    // the board under way, or the last one (0: none yet)
  std::optional<BoardEnd> LastEnd;  // how the last board ended (none before the first)
  // Running: the region and page under way (Pages 0: still connecting), and
  // the board's time left once the port's rate is steady.
  std::string Region;
  int Page = 0;
  int Pages = 0;
  std::optional<double> SecondsLeft;
  // The last log line of the last board (for a failed board: why it failed).
  std::string LastLine;
  // Why the last board failed or was interrupted (none when it passed, or
  // before the first board's end).
  BoardFailure LastFailure;
  // Running: the attempt of the page under way while it is being sent again
  // (Attempt above 1, of AttemptsOf); 0 otherwise.
  int Attempt = 0;
  int AttemptsOf = 0;
  // LockRefused: why ("held by ..."); Waiting: why the port cannot be opened
  // now; Running: what keeps the board waiting ("waiting for its serial
  // number: the database cannot be reached"); Leaving: that the port could
  // not watch its fixture ("could not watch the fixture for 12 s: take the
  // board out and put it back"). Empty while nothing is wrong.
  std::string Problem;
  // Leaving: what the port needs to see before the next board counts, and
  // how long it has waited.
  std::string LeaveNeeds;
  double LeaveWaited = 0;
  BoardCounts Done;
};

struct StationView {
  std::string Command;             // "upgrade" or "fonts"
  std::string File;                // the package or font sheet, as given
  std::string Sha256;              // of the file, in hex (empty when not known)
  std::optional<int> DeviceId;     // the package's device id
  std::string Operator;            // who runs the line
  // Who signed the file, when its signature was checked and good: the key id
  // and the signed comment (empty otherwise).
  std::string SignerKeyId;
  std::string SignerComment;
  double Seconds = 0;              // since the station began
  BoardCounts Total;
  std::optional<double> BoardsPerHour;  // once the rate says something
  bool Ended = false;                   // every port's loop has ended
  // With a database: the records that wait in the journal for it (none
  // without a database).
  std::optional<std::size_t> RecordsWaiting;
  std::vector<PortView> Ports;          // in the order given
  std::uint64_t Revision = 0;           // grows with every change
};

// A station as its viewers see it; every call is thread-safe and none waits
// for a port's thread.
class StationWatch {
 public:
  virtual ~StationWatch() = default;
  virtual StationView View() const = 0;
  // Waits until the revision is past `seen` or `timeout` has passed; the
  // revision then.
  virtual std::uint64_t WaitForChange(std::uint64_t seen, std::chrono::milliseconds timeout) const = 0;
};

}  // namespace vireo::station
