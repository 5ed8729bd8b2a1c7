#include "station/BoardTrigger.h"

#include <chrono>

#include "base/TextToIntDef.h"
#include "serial/Tcomsocket.h"
#include "upgrade/BootloaderProbe.h"

namespace vireo::station {

namespace {

using Clock = std::chrono::steady_clock;

// About three version requests a second.
constexpr auto kProbePeriod = std::chrono::milliseconds(333);
// A board has left once its port was this long without an answer.
constexpr auto kQuietForNewBoard = std::chrono::seconds(1);
// The port list is looked at this often.
constexpr auto kPlugPollPeriod = std::chrono::milliseconds(250);
// A port that has just appeared is given this long before it is opened (a
// USB adapter's device gets its access rights a moment after it appears).
constexpr auto kPlugSettle = std::chrono::milliseconds(250);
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
    while (!stop()) {
      const auto next = Clock::now() + kProbePeriod;
      if (Answers()) {
        socket_.Close();
        return true;
      }
      if (!SleepUntil(next, stop)) break;
    }
    socket_.Close();
    return false;
  }

  void WaitForLeave(const StopAsked& stop, const std::function<void(double)>& waiting) override {
    const auto start = Clock::now();
    auto lastAnswer = start;
    while (!stop() && Clock::now() - lastAnswer < kQuietForNewBoard) {
      const auto next = Clock::now() + kProbePeriod;
      if (Answers()) lastAnswer = Clock::now();
      if (waiting) waiting(std::chrono::duration<double>(Clock::now() - start).count());
      if (!SleepUntil(next, stop)) break;
    }
    // Kept open: the next board is looked for on it at once.
  }

  std::string LeaveNeeds() const override { return "1 s without an answer"; }
  std::string StillThere() const override { return "still answers"; }

 private:
  bool Answers() {
    if (!socket_.IsOpen()) {
      // A port whose run lock is another run's is not asked: it counts as
      // no answer.
      if (mayOpen_ && !mayOpen_()) return false;
      if (!socket_.Connect(port_, speed_)) {
        const std::string why = socket_.LastError().Describe();
        socket_.Close();
        if (why != told_ && note_) note_(why);
        told_ = why;
        return false;
      }
      if (!told_.empty() && note_) note_({});
      told_.clear();
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kProbePeriod).count();
    const bool answered = BootloaderAnswers(socket_, static_cast<std::uint32_t>(wait));
    // A port that went away (an adapter pulled out) is opened afresh.
    if (!answered && socket_.LastError().Kind != SerialFailure::None) socket_.Close();
    return answered;
  }

  std::string port_;
  std::uint32_t speed_;
  std::function<void(const std::string&)> note_;
  std::function<bool()> mayOpen_;
  std::string told_;  // the reason last told, while the port cannot be opened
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
      if (PortPresent(port_)) return true;
    }
  }

  void WaitForLeave(const StopAsked& stop, const std::function<void(double)>& waiting) override {
    const auto start = Clock::now();
    while (PortPresent(port_)) {
      if (waiting) waiting(std::chrono::duration<double>(Clock::now() - start).count());
      if (!SleepUntil(Clock::now() + kPlugPollPeriod, stop)) return;
    }
  }

  std::string LeaveNeeds() const override { return "its port is gone"; }
  std::string StillThere() const override { return "is still plugged in"; }

 private:
  std::string port_;
};

class EnterTrigger final : public BoardTrigger {
 public:
  EnterTrigger(EnterPresses& presses, std::size_t port) : presses_(presses), port_(port) {}
  bool WaitForBoard(const StopAsked& stop) override { return presses_.WaitForPress(port_, stop); }
  void BoardDone() override { presses_.Done(port_); }
  void WaitForLeave(const StopAsked&, const std::function<void(double)>&) override {}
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
