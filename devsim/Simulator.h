#pragma once

// The simulated device on a pseudo-terminal, running on a thread of its own,
// for tests that drive the real tool code in-process:
//
//   vireo::devsim::SimulatorOptions opts;
//   opts.ProtocolVersion = 5;
//   opts.PageSize[vireo::blcCmdWriteFlash] = 128;
//   opts.Faults.push_back(vireo::devsim::ParseFault("flash:0:1=no-answer"));
//   vireo::devsim::Simulator sim(opts);
//   sim.Start();
//   ... open sim.SlavePath() as the serial port and talk to it ...
//   ASSERT_TRUE(sim.WaitForRestart(std::chrono::seconds(10)));
//   sim.Stop();
//   const vireo::devsim::Record rec = sim.Record();
//   rec.LastRegion(vireo::blcCmdWriteFlash)->Bytes ...
//
// The device's rules are those of DeviceModel; this class adds the line, the
// thread and the clock. After a restart request (unless StayAfterRestart) it
// sends what answers are still due and stops serving; the pty stays open
// until Stop (with SimulatorOptions::Boards, the next board comes after a
// gap). After a vanish fault it hangs up the pty at once, sending
// nothing more, and stops serving.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devsim/DeviceModel.h"
#include "devsim/PtyLine.h"
#include "devsim/Record.h"

namespace vireo::devsim {

struct SimulatorOptions : DeviceOptions {
  // Written after every restart request and at Stop; empty for none.
  std::string RecordPath;
  // The device's milliseconds; the steady clock since Start when empty. A test
  // gives the tool's manual clock here, so that answers due "3.5 s later" come
  // when the tool's own time says so, and moves it only once CaughtUp().
  std::function<std::uint64_t()> Clock;
  // A production line's sequence of boards on the one pseudo-terminal: after
  // a board's restart request (and the answers still due), the line stays
  // silent for BoardGapMs (bytes from the tool are read and dropped: the
  // board is being taken out and the next one put in), then a fresh device
  // with a record of its own serves the next session. The simulator stops
  // serving after the last board. With more than one board, board N's record
  // goes to RecordPath + "." + N (from 1).
  std::uint32_t Boards = 1;
  std::uint32_t BoardGapMs = 0;
  // Each board after a gap is put in while a request is on the line: it
  // hears the first bytes it reads without their first byte, and
  // resynchronises as a bootloader does that caught part of a frame.
  bool ArrivesMidRequest = false;
  // Told on the simulator's thread when a board comes (true: at Start and
  // after each gap) and goes (false: after its restart request, or when it
  // vanished): a test or the program makes a port path appear and disappear
  // with it, as a board that brings its own USB adapter.
  std::function<void(bool present)> OnPresence;
};

// When a board of the sequence was put in, when its first page request
// arrived and when its restart request did (the device's ms; -1: not yet).
struct BoardTimes {
  DeviceMs Arrived = -1;
  DeviceMs FirstPage = -1;
  DeviceMs Restarted = -1;
};

class Simulator {
 public:
  explicit Simulator(SimulatorOptions options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens the pty and starts serving it. Throws std::system_error.
  void Start();
  // Stops serving, joins the thread and writes the record file. Idempotent.
  void Stop();

  // The path the tool opens; empty before Start.
  const std::string& SlavePath() const;

  // True as soon as a restart request has arrived, false when the time passed.
  bool WaitForRestart(std::chrono::milliseconds timeout);
  // True as soon as `done` holds for the record, false when the time passed.
  bool WaitUntil(const std::function<bool(const devsim::Record&)>& done, std::chrono::milliseconds timeout);

  std::size_t Restarts() const;
  // The board being served or awaited, from 1; the records of the boards so
  // far, the current one last.
  std::size_t Board() const { return board_; }
  std::vector<devsim::Record> BoardRecords() const;
  // The times of the boards so far, the current one last: a benchmark's
  // view of how long a board stayed on the fixture beyond its line time.
  std::vector<BoardTimes> BoardTimeline() const;
  // False once the session has ended with a restart request or a vanish
  // fault, or after Stop.
  bool Serving() const { return serving_; }
  // With a Clock of the test's: wakes the device to look at the time again.
  void Nudge();
  // With a Clock of the test's: true when the device has read every byte the
  // tool sent, put every answer due by now on the line, and nothing is left
  // for it to do until the clock moves or the tool sends more.
  bool CaughtUp() const;
  // Bytes the device has read from the line, and written to it, so far.
  std::uint64_t BytesIn() const { return bytesIn_; }
  std::uint64_t BytesOut() const { return bytesOut_; }
  // Milliseconds since the last byte from the tool (or since Start).
  std::uint64_t IdleMs() const;
  // A copy of the record so far.
  devsim::Record Record() const;
  // Copies of the requests from index `first` on, without the regions.
  std::vector<RecordedRequest> RequestsFrom(std::size_t first) const;
  // Why the record file could not be written the last time; empty when it was.
  std::string RecordFileError() const;

 private:
  void Run();
  // The device's time: the test's Clock, or the steady clock since Start
  // with its fraction of a millisecond.
  DeviceMs NowMs() const;
  void WriteRecord();
  std::string RecordPathOf(std::size_t board) const;

  SimulatorOptions options_;
  std::unique_ptr<PtyLine> line_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  DeviceModel model_;
  std::string recordFileError_;
  std::thread thread_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> serving_{false};
  std::atomic<std::uint64_t> lastByteMs_{0};
  std::atomic<std::uint64_t> bytesIn_{0};
  std::atomic<std::uint64_t> bytesOut_{0};
  DeviceMs doneAtMs_ = -1;  // the time the device last caught up with; under mutex_
  bool writing_ = false;                       // answer bytes wait for room on the line; under mutex_
  std::chrono::steady_clock::time_point start_;
  std::atomic<std::size_t> board_{1};
  std::vector<devsim::Record> done_;  // the boards before the current one; under mutex_
  std::vector<BoardTimes> times_;     // every board so far; under mutex_
};

}  // namespace vireo::devsim
