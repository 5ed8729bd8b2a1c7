#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "station/BoardTrigger.h"
#include "station/PortResult.h"
#include "station/RunSink.h"
#include "station/StationStatus.h"

namespace vireo::station {

// What a station is asked to do.
struct StationOptions {
  std::vector<std::string> Ports;  // in the order given
  std::string Speed = "9600";      // the start speed the answer trigger asks at
  std::string Trigger;             // "answer", "plug" or "enter"
  int Count = -1;                  // boards a port (0 or less: no end)
};

// The device stage of board `board` (from 1) on port `port`, on the port's
// thread, under the port's run lock; sets `logFailed` when the board's
// record could not be written.
using RunBoard = std::function<DeviceResult(std::size_t port, int board, std::atomic<bool>& logFailed)>;

// The production station: each port loops on its own thread: wait for a
// board (the trigger), run it (RunBoard) holding the run lock of the device
// its port's name opens now (a by-id link that moved gets the new device's
// lock, the old one is let go), tell its result, wait for it to leave, wait
// for the next. A lock another run holds is no board: told once, not
// counted, and the port tries again every second. A board that has not left
// after a few seconds is told as text. A record that could not be written
// stops every port before its next board; `stop` (the front end's Ctrl-C)
// ends every wait, and an interrupted board ends its port. Everything it
// knows goes to `status`, what it tells to `out`.
class Station {
 public:
  // `presses`: the Enter presses of an `enter` station (none for the others).
  Station(StationOptions options, RunSink& out, StationStatus& status, RunBoard runBoard, StopAsked stop,
          EnterPresses* presses);
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // Takes the run lock of every port for the whole station (the answer
  // trigger talks to the ports between boards; a plug station takes them
  // board by board). False, with the port and why ("held by ..."), when
  // another run or program holds one: nothing was sent to any device.
  bool TakeLocks(std::string& port, std::string& why);
  // Runs every port's loop until each has ended; the sink hears
  // StatusChanged every quarter of a second meanwhile.
  void Run();
  // True once a board's record could not be written.
  bool LogFailed() const { return logFailed_; }
  // True once a port stopped taking boards because its serial numbers were
  // used up.
  bool PortsStopped() const { return portsStopped_; }

 private:
  class FollowedLock;
  void RunPort(std::size_t index);
  void WaitForLeave(std::size_t index, int board, BoardTrigger& trigger, const StopAsked& ends);

  StationOptions options_;
  RunSink& out_;
  StationStatus& status_;
  RunBoard runBoard_;
  StopAsked stop_;
  EnterPresses* presses_;
  std::vector<FollowedLock> locks_;  // one a port
  std::atomic<bool> logFailed_{false};
  std::atomic<bool> portsStopped_{false};
};

}  // namespace vireo::station
