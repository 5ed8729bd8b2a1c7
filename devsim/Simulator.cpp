/*
 * Serves simulated boards on a pseudo-terminal from one background thread. Run waits for line
 * bytes, a wake byte or the model's next due time, feeds what it read to the DeviceModel, and
 * writes out the answers that have come due. The caller's methods see the model, the board times
 * and the finished records through mutex_, and changed_ wakes those that wait for a condition.
 * Start opens the line and the wake pipe before the thread exists; Stop sends 'x' down that pipe,
 * joins, and only then writes the final record.
 */
#include "devsim/Simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace vireo::devsim {

// options_ is declared before model_, so the model is built from the stored options and not from
// the moved-from parameter.
Simulator::Simulator(SimulatorOptions options) : options_(std::move(options)), model_(options_) {}

Simulator::~Simulator() {
  Stop();
  // Closed only after Stop has joined the thread, which polls the read end.
  for (const int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void Simulator::Start() {
  if (line_) return;
  line_ = std::make_unique<PtyLine>();
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2() failed");
  start_ = std::chrono::steady_clock::now();
  times_.assign(1, BoardTimes{0, -1, -1});
  // Set before the thread exists, because Run clears it when it ends; set later, it could hide
  // that the session is over.
  serving_ = true;
  // The first board is there before anyone is told the line's path.
  if (options_.OnPresence) options_.OnPresence(true);
  thread_ = std::thread([this] { Run(); });
}

void Simulator::Nudge() {
  if (!thread_.joinable()) return;
  const char wake = 'n';
  // Only EINTR repeats the write. On a full pipe it fails with EAGAIN, and the bytes already there
  // wake the thread anyway.
  while (::write(wake_[1], &wake, 1) < 0 && errno == EINTR) {
  }
}

bool Simulator::CaughtUp() const {
  if (!serving_) return true;
  int unread = 0;
  if (::ioctl(line_->MasterFd(), FIONREAD, &unread) != 0) unread = 0;
  std::lock_guard lock(mutex_);
  // doneAtMs_ is the time of the last finished pass. When a test moves its clock from 100 to 3600,
  // this stays false until a pass has run at 3600.
  return unread == 0 && !writing_ && doneAtMs_ == NowMs();
}

void Simulator::Stop() {
  // A thread that ended by itself is still joinable, so the first Stop after that still joins and
  // writes the record. Do not call Stop from OnPresence on the simulator's thread: a thread cannot
  // join itself.
  if (!thread_.joinable()) return;
  const char wake = 'x';
  while (::write(wake_[1], &wake, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  serving_ = false;
  WriteRecord();
}

const std::string& Simulator::SlavePath() const {
  static const std::string kNone;
  return line_ ? line_->SlavePath() : kNone;
}

bool Simulator::WaitForRestart(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The timeout runs in real time even with a test's Clock, and the count is that of the current
  // board's model.
  return changed_.wait_for(lock, timeout, [this] { return model_.Restarts() > 0; });
}

bool Simulator::WaitUntil(const std::function<bool(const devsim::Record&)>& done,
                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate runs with mutex_ held, so it must not call methods here that lock it, such as
  // Record or Restarts.
  return changed_.wait_for(lock, timeout, [&] { return done(model_.Record()); });
}

std::size_t Simulator::Restarts() const {
  std::lock_guard lock(mutex_);
  return model_.Restarts();
}

std::uint64_t Simulator::IdleMs() const {
  // A byte may arrive between the two time readings; without the clamp a small negative difference
  // would become a huge unsigned idle time.
  return static_cast<std::uint64_t>(std::max<DeviceMs>(0, NowMs() - static_cast<DeviceMs>(lastByteMs_)));
}

std::vector<devsim::Record> Simulator::BoardRecords() const {
  std::lock_guard lock(mutex_);
  std::vector<devsim::Record> records = done_;
  // During a gap model_ still holds the board that just finished; it moves to done_ only when the
  // next one arrives, so no board is listed twice.
  records.push_back(model_.Record());
  return records;
}

std::vector<BoardTimes> Simulator::BoardTimeline() const {
  std::lock_guard lock(mutex_);
  return times_;
}

std::string Simulator::RecordPathOf(std::size_t board) const {
  if (options_.RecordPath.empty() || options_.Boards <= 1) return options_.RecordPath;
  return options_.RecordPath + "." + std::to_string(board);
}

devsim::Record Simulator::Record() const {
  std::lock_guard lock(mutex_);
  return model_.Record();
}

std::vector<RecordedRequest> Simulator::RequestsFrom(std::size_t first) const {
  std::lock_guard lock(mutex_);
  const auto& requests = model_.Record().Requests;
  if (first >= requests.size()) return {};
  return {requests.begin() + static_cast<std::ptrdiff_t>(first), requests.end()};
}

std::string Simulator::RecordFileError() const {
  std::lock_guard lock(mutex_);
  return recordFileError_;
}

DeviceMs Simulator::NowMs() const {
  // Called with mutex_ held in places, so a test's Clock must not call back into methods that lock
  // it.
  if (options_.Clock) return static_cast<DeviceMs>(options_.Clock());
  return std::chrono::duration<DeviceMs, std::milli>(std::chrono::steady_clock::now() - start_).count();
}

void Simulator::WriteRecord() {
  if (options_.RecordPath.empty()) return;
  // Record takes the lock itself, so call this without mutex_ held. The file is written from the
  // copy, and readers need not wait for the disk.
  const devsim::Record snapshot = Record();
  std::string error;
  try {
    WriteRecordFile(RecordPathOf(board_), snapshot);
  } catch (const std::exception& e) {
    error = e.what();
  }
  std::lock_guard lock(mutex_);
  recordFileError_ = error;
}

void Simulator::Run() {
  std::vector<std::uint8_t> out;  // answer bytes waiting for room on the line
  std::uint8_t buffer[4096];
  std::size_t restartsWritten = 0;
  // While the next board is awaited: the time it comes.
  bool betweenBoards = false;
  DeviceMs nextBoardMs = 0;
  // The board has just been put in, in the middle of a request.
  bool midRequest = false;
  for (;;) {
    // How long to wait for the line, in ms with their fraction; negative:
    // until bytes come. An answer due in 23.4 ms goes out then, not at 24.
    DeviceMs waitMs = -1;
    {
      std::lock_guard lock(mutex_);
      if (const auto wake = model_.NextWakeMs()) waitMs = std::max<DeviceMs>(0, *wake - NowMs());
    }
    if (betweenBoards) waitMs = std::max<DeviceMs>(0, nextBoardMs - NowMs());
    // Bytes the line had no room for are tried again after 10 ms at the latest.
    if (!out.empty()) waitMs = waitMs < 0 ? 10 : std::min<DeviceMs>(waitMs, 10);
    // A test's clock moves without telling: look at it again soon.
    if (options_.Clock && waitMs != 0) waitMs = 1;
    pollfd fds[2] = {{line_->MasterFd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (!out.empty()) fds[0].events |= POLLOUT;
    timespec wait{};
    if (waitMs >= 0) {
      // 1500.5 ms becomes 1500500000 ns, that is 1 s and 500500000 ns. The cap keeps the product
      // within long long.
      const auto ns = static_cast<long long>(std::min<DeviceMs>(waitMs, 1e9) * 1e6);
      wait.tv_sec = static_cast<time_t>(ns / 1000000000);
      wait.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    const int ready = ::ppoll(fds, 2, waitMs >= 0 ? &wait : nullptr, nullptr);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && fds[1].revents != 0) {
      char wakes[64];
      const ssize_t n = ::read(wake_[0], wakes, sizeof wakes);
      // An 'x' counts wherever it stands among queued 'n' bytes; an 'n' alone just lets this pass
      // go on and look at the time.
      if (n > 0 && std::find(wakes, wakes + n, 'x') != wakes + n) break;
    }

    if (betweenBoards) {
      // Between two boards: nothing on the line answers.
      if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
        const ssize_t n = line_->Read(buffer, sizeof buffer);
        if (n > 0) bytesIn_ += static_cast<std::uint64_t>(n);
      }
      if (NowMs() < nextBoardMs) continue;
      betweenBoards = false;
      {
        std::lock_guard lock(mutex_);
        done_.push_back(model_.Record());
        model_ = DeviceModel(options_);
        ++board_;
        times_.push_back(BoardTimes{NowMs(), -1, -1});
        // The fresh model counts from its own start. Left at 1, this would equal the new board's
        // first restart, and its record would not be written then.
        restartsWritten = 0;
      }
      midRequest = options_.ArrivesMidRequest;
      changed_.notify_all();
      if (options_.OnPresence) options_.OnPresence(true);
      continue;
    }

    bool fed = false;
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      // Read and counted under one lock: whoever sees the line empty sees
      // its bytes counted too.
      std::lock_guard lock(mutex_);
      const ssize_t n = line_->Read(buffer, sizeof buffer);
      if (n > 0) {
        const std::uint32_t baud = line_->Baud();
        const DeviceMs now = NowMs();
        lastByteMs_ = static_cast<std::uint64_t>(now);
        // A first read of 5 bytes feeds 4; a read of a single byte feeds none and still uses up
        // the flag.
        const std::size_t missed = midRequest ? 1 : 0;
        midRequest = false;
        if (static_cast<std::size_t>(n) > missed) {
          model_.Feed(buffer + missed, static_cast<std::size_t>(n) - missed, now, baud);
        }
        const auto& requests = model_.Record().Requests;
        if (times_.back().FirstPage < 0 && !requests.empty() && requests.back().IsPageWrite) {
          times_.back().FirstPage = now;
        }
        bytesIn_ += static_cast<std::uint64_t>(n);
        fed = true;
      }
    }
    if (ready > 0 && !fed && (fds[0].revents & (POLLHUP | POLLERR)) != 0) {
      // Only without a slave of our own would the master hang up; never spin on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::size_t restarts = 0;
    bool over = false;
    DeviceMs now = 0;
    bool vanished = false;
    {
      std::lock_guard lock(mutex_);
      vanished = model_.Vanished();
      now = NowMs();
      model_.Tick(now);
      const std::vector<std::uint8_t> due = model_.TakeDue(now);
      out.insert(out.end(), due.begin(), due.end());
      // Not caught up until these bytes are on the line and counted.
      if (!out.empty()) writing_ = true;
      restarts = model_.Restarts();
      if (restarts > 0 && times_.back().Restarted < 0) times_.back().Restarted = now;
      over = model_.SessionOver() && !model_.HasPendingAnswers();
    }
    changed_.notify_all();

    if (vanished) {
      // Gone at once: answers still due never reach the tool.
      if (options_.OnPresence) options_.OnPresence(false);
      line_->Hangup();
      break;
    }
    if (!out.empty()) {
      const ssize_t n = line_->Write(out.data(), out.size());
      if (n > 0) {
        // A partial write keeps the unsent tail, in order, for the next pass.
        out.erase(out.begin(), out.begin() + n);
        bytesOut_ += static_cast<std::uint64_t>(n);
      }
    }
    {
      std::lock_guard lock(mutex_);
      writing_ = !out.empty();
      // Uses the time the answers were collected at, not the present: if the clock moved during
      // the write, another pass is needed to catch up.
      doneAtMs_ = now;
    }
    if (restarts != restartsWritten) {
      // board_ moves on only after the gap, so the record still goes to the finished board's path.
      restartsWritten = restarts;
      WriteRecord();
    }
    if (over && out.empty()) {
      if (options_.OnPresence) options_.OnPresence(false);
      // Boards count from 1: with Boards 3, a gap follows boards 1 and 2, and serving ends after
      // the third.
      if (board_ >= options_.Boards) break;
      betweenBoards = true;
      nextBoardMs = NowMs() + options_.BoardGapMs;
    }
  }
  {
    // Under the lock, so that a waiter that has just found it still serving
    // cannot miss the notification.
    std::lock_guard lock(mutex_);
    serving_ = false;
  }
  changed_.notify_all();
}

}  // namespace vireo::devsim
