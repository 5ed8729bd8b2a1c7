#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vireo::station {

// Whether the station is to end now (Ctrl-C, kill, a closed terminal).
using StopAsked = std::function<bool()>;

// Sleeps until `until` (true), or less when `stop` says the station is to end
// (false); `stop` is looked at every 100 ms.
bool SleepUntil(std::chrono::steady_clock::time_point until, const StopAsked& stop);

// How a production station notices that a board was put on one of its ports
// and that it was taken away again. Each port has its own, used on the
// port's thread only.
class BoardTrigger {
 public:
  virtual ~BoardTrigger() = default;
  // Blocks until a new board is there (true), or the station is to end
  // (false). The port is left closed for the board's run.
  virtual bool WaitForBoard(const StopAsked& stop) = 0;
  // The board's run has ended (before its result is told).
  virtual void BoardDone() {}
  // Blocks until the board just run has left, or the station is to end.
  // `waiting` is told, about every look at the port while the board is still
  // there, how many seconds the wait has lasted. `unwatched` is told when the
  // port could not look at its fixture for a while (the port could not be
  // opened, the process was stopped), with how many seconds it could not:
  // whatever is there then may be the old board or the next, so the trigger
  // then waits for the fixture to be seen empty, as for a board that stays.
  virtual void WaitForLeave(const StopAsked& stop, const std::function<void(double waited)>& waiting,
                            const std::function<void(double unwatched)>& unwatched) = 0;
  // What the port needs to see before a board counts as the next one, a
  // noun phrase to follow "needs" or "Next: ": "1 s without an answer",
  // "its port to go away".
  virtual std::string LeaveNeeds() const = 0;
  // What the board still does while it has not left, to follow "it":
  // "still answers".
  virtual std::string StillThere() const = 0;
};

// `answer`: the port is opened at the start speed `speed` and the bootloader's
// version request sent about three times a second (quicker for a while after
// a board has left, when the next is on its way); an answer is a board in
// its bootloader. After a board, the port must stay a second without an
// answer (the board taken out, or running its new firmware) before an answer
// counts as the next board: a board is never run twice in a row by accident.
// A port that cannot be opened is tried again each time; `note` is told why,
// once each time the reason changes, and an empty text once it opens again. Before the port is opened, `mayOpen`
// (when given) is asked: false leaves it closed this time (its device's run
// lock is another run's, whose device must not hear the station's requests).
std::unique_ptr<BoardTrigger> MakeAnswerTrigger(const std::string& port, const std::string& speed,
                                                std::function<void(const std::string& why)> note,
                                                std::function<bool()> mayOpen = {});

// `plug`: the board brings its own USB serial adapter; the port appearing in
// the list of serial ports (an absolute device path: the path appearing) is a
// new board, its disappearing the board leaving. A port there when the
// station starts is a board. Where the port's identity can be read
// (PortIdentity), a port made again (another adapter, or the same one
// plugged in again, while the old board ran or the station looked away) is
// a new board too: the old one has left.
std::unique_ptr<BoardTrigger> MakePlugTrigger(const std::string& port);

// The operator's Enter presses, shared by the ports of an `enter` station: a
// press starts the next board on every port that is not running one (a press
// during a board is not kept for later). The end of the presses (stdin's
// end) ends the station once the boards under way are done.
class EnterPresses {
 public:
  // Waits at most `timeoutMs` for a press: 1 a press, 0 none yet, -1 no
  // more will come. The front end reads them (its stdin, say).
  using ReadPress = std::function<int(int timeoutMs)>;

  EnterPresses(std::size_t ports, ReadPress readPress);
  ~EnterPresses();
  EnterPresses(const EnterPresses&) = delete;
  EnterPresses& operator=(const EnterPresses&) = delete;

  // Reads the presses on a thread of its own until their end or Stop.
  void Start();
  void Stop();
  // Blocks until Enter is pressed while port `port` waits (true), or stdin
  // ended or the station is to end (false).
  bool WaitForPress(std::size_t port, const StopAsked& stop);
  // Port `port` has ended its board: a press from now on is for its next.
  void Done(std::size_t port);

 private:
  void Read();

  ReadPress readPress_;
  std::mutex mutex_;
  std::condition_variable pressed_;
  std::vector<bool> busy_;
  std::vector<bool> armed_;
  bool ended_ = false;
  bool stop_ = false;
  std::thread reader_;
};

std::unique_ptr<BoardTrigger> MakeEnterTrigger(EnterPresses& presses, std::size_t port);

// Platform part (PosixBoardTrigger.cpp, WindowsBoardTrigger.cpp).
// Whether port `name` is there now: a COM name among the serial ports that
// `vireo-boot ports` lists, an absolute path as an existing character device.
bool PortPresent(const std::string& name);
// What tells one appearance of port `name` from the next: the device node's
// (and a link's own) device and inode, which a node or link made again never
// keeps, and for a pty (whose every incarnation has one inode) its node's
// change time; a live device's mode or owner changed (udev at each event)
// changes nothing. Empty when it is not there or cannot be told (Windows:
// then only the port's disappearing tells).
std::string PortIdentity(const std::string& name);

}  // namespace vireo::station
