#pragma once

// What a production station shows of itself, as plain data: the one model
// that its front ends read (the status lines on a terminal, the live page,
// the /status document). Nothing here formats for a screen.

#include <chrono>
#include <cstddef>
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

// One board of a port's shift, as its strip of last boards shows it.
struct BoardHistoryEntry {
  BoardEnd End = BoardEnd::Passed;
  std::string Time;  // when it ended, as its record says: "2027-01-03T14:02:11.123Z"
  int Board = 0;
  double Seconds = 0;
  std::string Serial;    // the serial number written into it; empty when none
  std::string RecordId;  // its record's id; empty when no record was written
  BoardFailure Failure;  // why it failed or was interrupted; none when it passed
  std::optional<int> Pages;  // the pages of the failure's region, when known
};

// How many of the shift's failed boards failed of one cause (FailureCause).
struct CauseCount {
  std::string Cause;
  int Count = 0;
};

// Something the line should see and mend: "records_waiting", "unsigned",
// "port_lock", "port_open", "fixture", "check_fixture".
struct StationWarning {
  std::string Kind;
  std::string Port;  // the port it is of; empty: the station's
  std::string Text;
  std::string Since;  // since when (ISO 8601 UTC); empty: not known
};

// The shift the counts are of.
struct ShiftView {
  std::string Start;       // in UTC: "2027-01-03T05:00:00.000Z"
  std::string StartLocal;  // its start as the station's local time of day: "06:00"
  std::string Shifts;      // the shifts in force: "06:00,14:00,22:00", or "day"
};

// --count as the run's target.
struct TargetView {
  int PerPort = 0;
  int Boards = 0;                     // PerPort a port
  int Left = 0;                       // boards still to run in this run
  std::optional<double> SecondsLeft;  // at the station's rate; none while it says nothing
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
  std::optional<int> LastFailurePages;  // the pages of its region, when known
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
  BoardCounts Done;  // of the shift
  // The port's last boards of the shift, oldest first (at most kHistoryBoards).
  std::vector<BoardHistoryEntry> History;
  int FailedInARow = 0;       // of its last boards (0 after a pass)
  bool CheckFixture = false;  // FailedInARow >= 3 while another port passed a board in the shift
};

inline constexpr std::size_t kHistoryBoards = 10;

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
  std::string Station;             // [Station] Name=, else the host name
  std::string Time;  // the station's clock when the view was made (ISO 8601 UTC, with ms)
  double Seconds = 0;              // since the station began
  ShiftView Shift;
  BoardCounts Total;               // of the shift (records read back at the start included)
  std::optional<double> BoardsPerHour;  // once the rate says something
  bool Ended = false;                   // every port's loop has ended
  // With a database: the records that wait in the journal for it (none
  // without a database).
  std::optional<std::size_t> RecordsWaiting;
  std::vector<CauseCount> Failures;      // the shift's failures by cause, most first
  std::vector<StationWarning> Warnings;  // empty while nothing is wrong
  std::optional<TargetView> Target;      // with --count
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
