#pragma once

// The device's serial bootloader as a pure state machine: bytes from the tool
// go in with the time they arrived and the line speed, answer bytes come out
// with the time they are due, and every request lands in a Record. No I/O and
// no clock of its own, so every rule below can be tested byte by byte.
//
// Requests. The device reads exactly 7 bytes as a frame.
//   - Version request (0x45): answers FF 45 vv 00 00 00 cs with the protocol
//     version vv.
//   - Page write (0x40 flash, 0x80 EEPROM, 0x90 flash_rbf): reads exactly one
//     page of that region's page size after the frame, then answers 0x41 (page
//     stored), 0x42 (the page's data sum differs from the frame's) or 0x43 (page
//     number out of order).
//   - Restart (0x44): no answer; the session ends (the device would now start
//     its firmware). Input after it is ignored unless StayAfterRestart is set.
//   - Any other code: recorded, not answered, then resynchronised as below.
//
// Vanishing. A request hit by a vanish fault (FaultPlan.h) is recorded whole,
// neither stored nor answered, and the device is gone: the session is over,
// nothing more is read or sent, and Vanished() tells the line to hang up.
//
// Resynchronisation. A frame whose start byte is not 0xFF or whose check byte
// is wrong cannot be trusted, nor can its code: the device cannot know whether
// page bytes follow. It answers nothing and discards everything until the line
// has been quiet for IdleGapMs, then waits for a new frame. The tool, having
// no answer, times out after 3 s and sends the page again on a clean line.
// The same gap also drops a request whose frame or page stopped arriving
// midway (recorded as incomplete, no answer).
//
// Page numbers. Each region keeps the run of pages it is receiving: the pages
// of one transfer, from its first page on. A page is accepted when it is the
// run's next page, or its last stored page again (the tool resends a page
// whose answer it did not get; the resend is stored over the first copy). A
// page starts a new run when the region has no run, or when it is a page that
// transfers start with: page 0, the run's own first page, or, for flash, the
// font area's first page (1582). Any other number is refused with 0x43. A
// version request and a restart end all runs. Page numbers wrap at 65536.
//
// Page sizes. Each write code has its page size (PageSize); a flash run that
// starts at FontFirstPage holds font pages and takes FontPageSize-byte pages.
//
// Timing. Answers go out in order. With EmulateLineTime an answer is due only
// when the request's bytes and the answer's bytes would have crossed a real
// line at the speed in force (10 bits a byte) since the request's first byte
// arrived, and after WriteTimeMs more for a page write (the device storing the
// page), with or without EmulateLineTime, and AnswerDelayMs more for every
// answer (an adapter's latency). A TimedAdapter (the LIRA-17 programmer) passes nothing back: the
// device's answers are computed and recorded but never sent.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "devsim/FaultPlan.h"
#include "devsim/Record.h"
#include "upgrade/BootFrame.h"

namespace vireo::devsim {

// Largest page the device takes; the tool's waits stop making sense long before.
constexpr std::uint32_t kMaxPageSize = 65536;

// Refused by DeviceModel's constructor with std::invalid_argument: a page size
// of 0 or above kMaxPageSize, a page size for a code that is not a page write,
// an idle gap of 0 (every pause inside a request would drop it).
struct DeviceOptions {
  std::uint8_t ProtocolVersion = 5;
  std::map<std::uint8_t, std::uint32_t> PageSize = {
      {blcCmdWriteFlash, 128}, {blcCmdWriteEeprom, 16}, {blcCmdWriteFlashRbf, 256}};
  std::uint16_t FontFirstPage = 1582;
  std::uint32_t FontPageSize = 264;
  bool TimedAdapter = false;
  bool EmulateLineTime = false;
  // Time the device takes to store a page before its answer can go out.
  std::uint32_t WriteTimeMs = 0;
  // Added to every answer, as a USB serial adapter's latency timer holds the
  // bytes it received (16 ms on many adapters).
  std::uint32_t AnswerDelayMs = 0;
  bool StayAfterRestart = false;
  std::uint32_t IdleGapMs = 200;
  std::vector<Fault> Faults;
};

// The device's time: milliseconds with their fraction (any monotonic count).
// A line time is not rounded to whole milliseconds: a 256-byte page at
// 115200 baud takes 23.4 ms on the line, not 24, and a device that rounded
// every answer up would make every sender look slower than the line.
using DeviceMs = double;

// Line time in ms of `bytes` at 10 bits a byte, not rounded; 0 for baud 0.
DeviceMs LineTimeMs(std::uint64_t bytes, std::uint32_t baud);

class DeviceModel {
 public:
  explicit DeviceModel(DeviceOptions options);

  // Bytes that arrived from the tool at nowMs (any monotonic ms count) while
  // the line was set to `baud`.
  void Feed(const std::uint8_t* data, std::size_t size, DeviceMs nowMs, std::uint32_t baud);
  void Feed(const std::vector<std::uint8_t>& data, DeviceMs nowMs, std::uint32_t baud) {
    Feed(data.data(), data.size(), nowMs, baud);
  }
  // Lets the model notice a quiet line without new bytes.
  void Tick(DeviceMs nowMs);

  // Answer bytes due at nowMs, in order; answers behind a later one wait.
  std::vector<std::uint8_t> TakeDue(DeviceMs nowMs);
  // The earliest moment TakeDue or Tick has work, nullopt when only a new
  // request can change anything.
  std::optional<DeviceMs> NextWakeMs() const;
  bool HasPendingAnswers() const { return !pending_.empty(); }

  // Restart requests seen so far; the session is over after the first unless
  // StayAfterRestart.
  std::size_t Restarts() const { return restarts_; }
  bool SessionOver() const { return state_ == State::Over; }
  // True once a vanish fault has struck: the line must go away now, and
  // answers still due are never sent.
  bool Vanished() const { return vanished_; }

  const devsim::Record& Record() const { return record_; }
  const DeviceOptions& Options() const { return options_; }

 private:
  enum class State { AwaitFrame, ReceivingPage, Resync, Over };
  enum class PageCheck { NewRun, Next, Resend, Wrong };

  struct Pending {
    std::vector<std::uint8_t> Bytes;
    DeviceMs DueMs = 0;
    bool HeldForNextRequest = false;
  };

  void OnByte(std::uint8_t byte);
  void OnFrame();
  void OnPage();
  void OnQuietLine();
  void EndRuns();
  std::uint32_t NextAttempt(std::uint8_t code, std::uint16_t page);
  const Fault* FindFault(std::uint8_t code, std::uint32_t page, std::uint32_t attempt) const;
  PageCheck CheckPage(std::uint8_t code, std::uint16_t page) const;
  std::uint32_t PageSizeFor(std::uint8_t code, std::uint16_t page, PageCheck check) const;
  void StorePage(RecordedRequest& request);
  // Puts the answer on the line through the fault's damage, if any, and
  // records what went out.
  void Answer(RecordedRequest& request, BootFrame answer, const Fault* fault);
  // The device goes away after taking in `request` whole.
  void Vanish(RecordedRequest& request, const Fault& fault);

  DeviceOptions options_;
  devsim::Record record_;
  State state_ = State::AwaitFrame;
  std::vector<std::uint8_t> frame_;
  std::vector<std::uint8_t> page_;
  std::uint32_t pageSize_ = 0;
  PageCheck pageCheck_ = PageCheck::NewRun;
  const Fault* pageFault_ = nullptr;
  std::size_t current_ = 0;  // index in record_.Requests of the request being received
  DeviceMs now_ = 0;
  DeviceMs lastByteMs_ = 0;
  DeviceMs requestStartMs_ = 0;
  std::uint32_t requestBaud_ = 0;
  std::map<std::uint8_t, std::size_t> activeRun_;  // write code -> index in record_.Regions
  std::map<std::pair<std::uint8_t, std::uint16_t>, std::uint32_t> attempts_;
  std::deque<Pending> pending_;
  std::size_t restarts_ = 0;
  bool vanished_ = false;
};

}  // namespace vireo::devsim
