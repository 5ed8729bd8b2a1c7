#include "station/BoardTrigger.h"

#include <algorithm>
#include <chrono>

#include "base/TextToIntDef.h"
#include "serial/Tcomsocket.h"
#include "station/LateAnswers.h"
#include "upgrade/BootFrame.h"
#include "upgrade/BootloaderProbe.h"

namespace vireo::station {

namespace {

using Clock = std::chrono::steady_clock;

// About three version requests a second while a port waits for a board.
constexpr auto kProbePeriod = std::chrono::milliseconds(333);
// A board has left once its port was this long without an answer.
constexpr auto kQuietForNewBoard = std::chrono::seconds(1);
// A bootloader that caught only part of a frame (a board put in while a
// request was on the line, noise as its contacts closed) takes a new frame
// only once the line has been quiet 200 ms. A probe that waits this long
// after its request leaves such a board ready for the next one. While a
// board has not left, every probe waits this long: the quiet second is
// four of them, and the port looks for the next board right after it.
constexpr auto kResyncQuiet = std::chrono::milliseconds(250);
// For a while after a board has left, its successor is on its way (the
// operator swaps them in seconds): the port asks again this soon after the
// request's and answer's line time (a half-duplex line must be free), so
// that the next board's run starts within tens of milliseconds of its
// being put in, not a third of a second. Every kQuickBurst, one probe waits
// kResyncQuiet, for a board that caught part of a request. A port that
// waits longer than kQuickWindow goes back to kProbePeriod: an idle station
// costs next to nothing. A bootloader starts its answer at once: 5 ms after
// the answer's line time the line is free again.
constexpr auto kQuickProbeGap = std::chrono::milliseconds(5);
constexpr auto kMaxLateAnswers = std::chrono::seconds(3);
constexpr auto kQuickBurst = std::chrono::milliseconds(1500);
constexpr auto kQuickWindow = std::chrono::seconds(20);
// The port list is looked at this often.
constexpr auto kPlugPollPeriod = std::chrono::milliseconds(250);
// A port that has just appeared is given this long before it is opened (a
// USB adapter's device gets its access rights a moment after it appears).
constexpr auto kPlugSettle = std::chrono::milliseconds(250);
// A port that has not looked at its fixture for this long (many times its
// probes' period: the process was stopped, the port could not be opened)
// does not know what is there.
constexpr auto kWatchGap = std::chrono::seconds(3);
// Waits look at the stop request at least this often.
constexpr auto kStopLook = std::chrono::milliseconds(100);

}  // namespace

bool SleepUntil(std::chrono::steady_clock::time_point until, const StopAsked& stop) {
  for (;;) {
    if (stop()) return false;
    const auto now = Clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, kStopLook));
  }
}

namespace {

class AnswerTrigger final : public BoardTrigger {
 public:
  AnswerTrigger(std::string port, const std::string& speed, std::function<void(const std::string&)> note,
                std::function<bool()> mayOpen)
      : port_(std::move(port)),
        speed_(static_cast<std::uint32_t>(TextToIntDef(speed, 9600))),
        note_(std::move(note)),
        mayOpen_(std::move(mayOpen)) {}

  bool WaitForBoard(const StopAsked& stop) override {
    auto burstEnd = Clock::now() + kQuickBurst;
    while (!stop()) {
      const auto now = Clock::now();
      const Clock::duration quick = LineTime(2 * BootFrame::kSize) + kQuickProbeGap;
      Clock::duration period = kProbePeriod;
      if (now < quickUntil_ && now < burstEnd) {
        period = quick;
      } else if (now < quickUntil_) {
        period = QuietProbe();
        burstEnd = now + period + kQuickBurst;
      }
      const auto next = now + period;
      if (Answers(period)) {
        // The answer may be an earlier probe's (a board, or an adapter, that
        // answers later than a probe's wait), with the answers to the probes
        // after it still to come, as far apart as their requests went out.
        // The answer came after the previous look at the line at the latest.
        LetLateAnswersIn(late_.QuietAfterAnswer(lookedBefore_), stop);
        socket_.Close();
        appearance_ = PortIdentity(port_);
        return true;
      }
      if (!SleepUntil(next, stop)) break;
    }
    socket_.Close();
    return false;
  }

  void WaitForLeave(const StopAsked& stop, const std::function<void(double)>& waiting,
                    const std::function<void(double)>& unwatched) override {
    const auto start = Clock::now();
    // The board's run has just looked at the port. Only a look that found
    // the port open counts: a port that cannot be opened, or a process that
    // was stopped, sees nothing of the fixture, and silence it did not hear
    // is no board's leaving.
    auto lastLook = start;
    auto quietFrom = start;
    while (!stop()) {
      const auto next = Clock::now() + QuietProbe();
      const Look look = LookOnce(QuietProbe());
      const auto now = Clock::now();
      // The port opened again as another device than the board came on (an
      // adapter plugged in again, a by-id link that points at another
      // ttyUSBn): a new appearance, and the old board has left with its
      // adapter.
      if (look != Look::NotOpen && openedNow_ && !appearance_.empty()) {
        const std::string identity = PortIdentity(port_);
        if (!identity.empty() && identity != appearance_) break;
      }
      if (look == Look::NotOpen) {
        quietFrom = now;
      } else {
        if (now - lastLook > kWatchGap) {
          // Whatever answers now may be the old board or the next one put
          // in meanwhile: the fixture must be seen empty first.
          if (unwatched) unwatched(std::chrono::duration<double>(now - lastLook).count());
          quietFrom = now;
        }
        lastLook = now;
        if (look == Look::Answered) quietFrom = now;
      }
      if (waiting) waiting(std::chrono::duration<double>(now - start).count());
      if (look != Look::NotOpen && now - quietFrom >= kQuietForNewBoard) break;
      if (!SleepUntil(next, stop)) break;
    }
    if (!stop()) quickUntil_ = Clock::now() + kQuickWindow;
    // Kept open: the next board is looked for on it at once.
  }

  std::string LeaveNeeds() const override { return "1 s without an answer"; }
  std::string StillThere() const override { return "still answers"; }

 private:
  // The time `bytes` take on the line at the start speed, 10 bits a byte.
  Clock::duration LineTime(std::uint64_t bytes) const {
    return std::chrono::microseconds(bytes * 10u * 1000000u / std::max<std::uint32_t>(speed_, 1));
  }
  // A probe after which the line stays quiet kResyncQuiet.
  Clock::duration QuietProbe() const { return LineTime(BootFrame::kSize) + kResyncQuiet; }

  // Quick probes can have a request or two out when the board comes, whose
  // answers follow the one that found it (a board, or an adapter, slower
  // than a quick probe's wait). None may reach the board's run, which would
  // take it for the answer to a request of its own: the line is read until
  // it has been quiet for `quiet`.
  // A line that never falls quiet (noise) is read for kMaxLateAnswers at
  // most: the board's run then says what it finds there.
  void LetLateAnswersIn(Clock::duration quiet, const StopAsked& stop) {
    const auto latest = Clock::now() + kMaxLateAnswers;
    auto until = Clock::now() + quiet;
    for (auto now = Clock::now(); now < until && now < latest && !stop(); now = Clock::now()) {
      const auto left = static_cast<std::uint32_t>(
          std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
      if (!socket_.WaitForData(1, left, nullptr, left)) continue;
      std::uint8_t late[64];
      while (socket_.Read(late, sizeof late) > 0) {
      }
      until = Clock::now() + quiet;
    }
  }

  enum class Look { Answered, Quiet, NotOpen };

  // Whether a board answers the version request within `wait`.
  bool Answers(Clock::duration wait) { return LookOnce(wait) == Look::Answered; }

  // One look at the fixture: a board answering the version request within
  // `wait`, none, or no look at all (the port could not be opened, or its
  // run lock is another run's).
  Look LookOnce(Clock::duration wait) {
    openedNow_ = false;
    if (!socket_.IsOpen()) {
      // A port whose run lock is another run's is not asked.
      if (mayOpen_ && !mayOpen_()) return Look::NotOpen;
      if (!socket_.Connect(port_, speed_)) {
        const std::string why = socket_.LastError().Describe();
        socket_.Close();
        if (why != told_ && note_) note_(why);
        told_ = why;
        return Look::NotOpen;
      }
      if (!told_.empty() && note_) note_({});
      told_.clear();
      openedNow_ = true;
    }
    const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    const auto asked = Clock::now();
    lookedBefore_ = lookedLast_;
    lookedLast_ = asked;
    bool sent = false;
    const bool answered = BootloaderAnswers(socket_, static_cast<std::uint32_t>(waitMs), &sent);
    if (sent) late_.Sent(asked);
    if (answered) return Look::Answered;
    // A port that went away (an adapter pulled out) is opened afresh; it saw
    // nothing this time.
    if (socket_.LastError().Kind != SerialFailure::None) {
      socket_.Close();
      return Look::NotOpen;
    }
    return Look::Quiet;
  }

  std::string port_;
  std::uint32_t speed_;
  std::function<void(const std::string&)> note_;
  std::function<bool()> mayOpen_;
  std::string told_;  // the reason last told, while the port cannot be opened
  bool openedNow_ = false;  // the last look opened the port
  std::string appearance_;  // the port's identity when the last board answered
  Clock::time_point quickUntil_;  // until when the next board is looked for quickly
  LateAnswers late_;              // when the requests went out whose answers may still come
  Clock::time_point lookedLast_;    // when the last probe began
  Clock::time_point lookedBefore_;  // when the one before it began
  TCOMSocket socket_;
};

class PlugTrigger final : public BoardTrigger {
 public:
  explicit PlugTrigger(std::string port) : port_(std::move(port)) {}

  bool WaitForBoard(const StopAsked& stop) override {
    for (;;) {
      while (!PortPresent(port_)) {
        if (!SleepUntil(Clock::now() + kPlugPollPeriod, stop)) return false;
      }
      if (!SleepUntil(Clock::now() + kPlugSettle, stop)) return false;
      // The board is this appearance of the port: another one later is the
      // next board, whatever happened in between.
      identity_ = PortIdentity(port_);
      if (PortPresent(port_)) return true;
    }
  }

  void WaitForLeave(const StopAsked& stop, const std::function<void(double)>& waiting,
                    const std::function<void(double)>&) override {
    const auto start = Clock::now();
    while (PortPresent(port_) && SameAppearance()) {
      if (waiting) waiting(std::chrono::duration<double>(Clock::now() - start).count());
      if (!SleepUntil(Clock::now() + kPlugPollPeriod, stop)) return;
    }
  }

  std::string LeaveNeeds() const override { return "its port to go away"; }
  std::string StillThere() const override { return "is still plugged in"; }

 private:
  // Whether the port there now is the one the last board came with (where
  // that can be told).
  bool SameAppearance() const {
    if (identity_.empty()) return true;
    const std::string now = PortIdentity(port_);
    return now.empty() || now == identity_;
  }

  std::string port_;
  std::string identity_;  // of the last board's appearance of the port
};

class EnterTrigger final : public BoardTrigger {
 public:
  EnterTrigger(EnterPresses& presses, std::size_t port) : presses_(presses), port_(port) {}
  bool WaitForBoard(const StopAsked& stop) override { return presses_.WaitForPress(port_, stop); }
  void BoardDone() override { presses_.Done(port_); }
  void WaitForLeave(const StopAsked&, const std::function<void(double)>&, const std::function<void(double)>&) override {}
  std::string LeaveNeeds() const override { return "the next Enter"; }
  std::string StillThere() const override { return "has not been replaced"; }

 private:
  EnterPresses& presses_;
  std::size_t port_;
};

}  // namespace

std::unique_ptr<BoardTrigger> MakeAnswerTrigger(const std::string& port, const std::string& speed,
                                                std::function<void(const std::string&)> note,
                                                std::function<bool()> mayOpen) {
  return std::make_unique<AnswerTrigger>(port, speed, std::move(note), std::move(mayOpen));
}

std::unique_ptr<BoardTrigger> MakePlugTrigger(const std::string& port) { return std::make_unique<PlugTrigger>(port); }

std::unique_ptr<BoardTrigger> MakeEnterTrigger(EnterPresses& presses, std::size_t port) {
  return std::make_unique<EnterTrigger>(presses, port);
}

EnterPresses::EnterPresses(std::size_t ports, ReadPress readPress)
    : readPress_(std::move(readPress)), busy_(ports, false), armed_(ports, false) {}

EnterPresses::~EnterPresses() { Stop(); }

void EnterPresses::Start() { reader_ = std::thread([this] { Read(); }); }

void EnterPresses::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  pressed_.notify_all();
  if (reader_.joinable()) reader_.join();
}

void EnterPresses::Read() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    const int got = readPress_(static_cast<int>(kStopLook.count()));
    if (got == 0) continue;
    {
      std::lock_guard lock(mutex_);
      if (got < 0) {
        ended_ = true;
      } else {
        // A press while a port runs its board is not for that port.
        for (std::size_t i = 0; i < busy_.size(); ++i) {
          if (!busy_[i]) armed_[i] = true;
        }
      }
    }
    pressed_.notify_all();
    if (got < 0) return;
  }
}

void EnterPresses::Done(std::size_t port) {
  std::lock_guard lock(mutex_);
  busy_[port] = false;
}

bool EnterPresses::WaitForPress(std::size_t port, const StopAsked& stop) {
  std::unique_lock lock(mutex_);
  busy_[port] = false;
  while (!armed_[port] && !ended_ && !stop_) {
    if (stop()) break;
    pressed_.wait_for(lock, kStopLook);
  }
  const bool go = armed_[port] && !stop();
  busy_[port] = go;
  armed_[port] = false;
  return go;
}

}  // namespace vireo::station
