#include "upgrade/PageAnswers.h"

#include <algorithm>
#include <vector>

namespace vireo {

namespace {

constexpr std::uint32_t kPollMs = 10;
// The device and this program may each count time in whole milliseconds: an
// answer is taken for an earlier request's only when it came this much
// sooner than its line time allows.
constexpr std::uint32_t kClockSlackUs = 1000;

// Line time in microseconds of `bytes` at 10 bits a byte, rounded down.
std::uint32_t LineTimeUs(std::uint64_t bytes, std::uint32_t baud) {
  if (baud == 0) return 0;
  const std::uint64_t us = bytes * 10u * 1000000u / baud;
  return us > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(us);
}

}  // namespace

void AnswerCameBeforeItsLineTime(CommandContext& ctx) {
  if (ctx.ComSocket.LineTimeShownNotKept()) {
    ctx.Host.TraceNote(
        "an answer came sooner than the line could carry it: this port does not keep line time, and answers are "
        "no longer checked against it in this run");
  }
}

bool SoonerThanLineTime(std::uint32_t elapsedUs, std::uint32_t lineTimeUs) {
  return elapsedUs + std::uint64_t{kClockSlackUs} < lineTimeUs;
}

void PageAnswers::RequestBegins(std::uint32_t requestBytes) {
  next_.BeganUs = ctx_.Clock.GetMicroseconds();
  next_.LineTimeUs = LineTimeUs(std::uint64_t{requestBytes} + BootFrame::kSize, ctx_.ComSocket.State.BaudRate);
}

void PageAnswers::RequestSent(std::uint32_t timeoutMs) {
  next_.SentTick = ctx_.Clock.GetTickCount();
  next_.TimeoutMs = timeoutMs;
  owed_.push_back(next_);
  if (line_.AnswerMayStillCome) {
    line_.AnswerMayStillCome = false;
    line_.QuietDue = true;
  }
}

PageAnswers::Result PageAnswers::Next() {
  if (owed_.empty()) return Result::Missing;
  const Request& newest = owed_.back();
  return Settle(ReadUntil(newest.SentTick + newest.TimeoutMs));
}

PageAnswers::Result PageAnswers::NextOwed() {
  if (owed_.empty()) return Result::Missing;
  const Request& oldest = owed_.front();
  const Result result = ReadUntil(oldest.SentTick + 2 * oldest.TimeoutMs);
  if (result == Result::Missing) {
    // Written off: its answer may still come, charged to a later request.
    owed_.pop_front();
    line_.AnswerMayStillCome = true;
    return result;
  }
  return Settle(result);
}

PageAnswers::Result PageAnswers::Settle(Result read) {
  // Bytes that are no whole answer settle nothing.
  if (read != Result::Answer) return read;
  if (owed_.empty()) return Result::Unowed;
  if (owed_.size() > 1) {
    // Every request but the newest was counted when it failed.
    owed_.pop_front();
    return Result::Earlier;
  }
  const Request& newest = owed_.front();
  if (ctx_.ComSocket.KeepsLineTime() &&
      SoonerThanLineTime(static_cast<std::uint32_t>(frameSeenUs_ - newest.BeganUs), newest.LineTimeUs)) {
    // Complete before the request and the answer could have crossed the
    // line. With nothing written off, no earlier answer can be on its way:
    // the port passes bytes on faster than the line (unless the check is
    // forced on). After a write-off, it is the answer to a request that was
    // already given up.
    const bool writtenOff = line_.AnswerMayStillCome || line_.QuietDue;
    if (writtenOff || ctx_.ComSocket.LineTimeCheckSetting == LineTimeCheck::On) {
      ctx_.Host.TraceStep("Answer after its line time", false);
      return Result::Unowed;
    }
    AnswerCameBeforeItsLineTime(ctx_);
  }
  // How long the answer took beyond its line time: the device's own work and
  // the adapter's latency (a USB adapter may hold received bytes up to 16 ms).
  const auto beyond = static_cast<std::int32_t>(frameSeenUs_ - newest.BeganUs - newest.LineTimeUs);
  ctx_.Host.AnswerTimed(beyond > 0 ? static_cast<std::uint32_t>(beyond) : 0u);
  owed_.pop_front();
  return Result::Answer;
}

void PageAnswers::TakeArrived(std::vector<std::uint8_t>& bytes) {
  bytes.insert(bytes.end(), held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(heldCount_));
  heldCount_ = 0;
  for (std::uint32_t waiting = ctx_.ComSocket.InQueue(); waiting > 0; waiting = ctx_.ComSocket.InQueue()) {
    const std::size_t size = bytes.size();
    bytes.resize(size + waiting);
    const std::uint32_t read = ctx_.ComSocket.Read(bytes.data() + size, waiting);
    bytes.resize(size + read);
    if (read == 0) break;
  }
}

namespace {

// Where the first whole valid answer starts in `bytes` from `at`, or
// bytes.size() when there is none.
std::size_t FindAnswer(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  for (; at + BootFrame::kSize <= bytes.size(); ++at) {
    if (bytes[at] != BootFrame::kStartByte) continue;
    BootFrame candidate;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), BootFrame::kSize, candidate.Bytes.begin());
    if (candidate.IsCorrectCheckSum()) return at;
  }
  return bytes.size();
}

}  // namespace

bool PageAnswers::SettleArrived(const std::vector<std::uint8_t>& bytes, const char* label) {
  CommandHost& host = ctx_.Host;
  bool unowed = false;
  std::size_t from = 0;  // the first byte not yet traced
  for (std::size_t at = FindAnswer(bytes, 0); at < bytes.size(); at = FindAnswer(bytes, at)) {
    if (at > from) host.TraceBytes(label, bytes.data() + from, at - from);
    host.TraceBytes(label, bytes.data() + at, BootFrame::kSize);
    // A whole answer: the oldest owed request's, or one nothing is owed for.
    if (owed_.empty()) {
      unowed = true;
    } else {
      owed_.pop_front();
    }
    at += BootFrame::kSize;
    from = at;
  }
  if (bytes.size() > from) host.TraceBytes(label, bytes.data() + from, bytes.size() - from);
  if (unowed) host.TraceStep("Answer owed", false);
  return !unowed;
}

bool PageAnswers::ReadArrived(const char* label) {
  std::vector<std::uint8_t> bytes;
  TakeArrived(bytes);
  return SettleArrived(bytes, label);
}

bool PageAnswers::PageEnds() {
  if (!line_.QuietDue) return true;
  line_.QuietDue = false;
  // As long as a request's answer stays owed (up to two answer time-outs):
  // the later request's own answer may itself be late. Whatever arrives until
  // the deadline, noise or an answer, is gathered; the wait ends early only
  // when a whole answer is among it.
  const std::uint32_t deadline = ctx_.Clock.GetTickCount() + 2 * next_.TimeoutMs;
  std::vector<std::uint8_t> bytes;
  TakeArrived(bytes);
  while (FindAnswer(bytes, 0) == bytes.size() && static_cast<std::int32_t>(deadline - ctx_.Clock.GetTickCount()) > 0 &&
         ctx_.ComSocket.WaitForData(1, MsUntil(deadline), nullptr, kPollMs)) {
    TakeArrived(bytes);
  }
  return SettleArrived(bytes, "<< after a write-off");
}

PageAnswers::Result PageAnswers::ReadUntil(std::uint32_t deadline) {
  CommandHost& host = ctx_.Host;
  Result result = Result::Missing;
  if (host.TraceStep("WaitForData", WaitForBytes(BootFrame::kSize, deadline))) {
    frameSeenUs_ = ctx_.Clock.GetMicroseconds();
    // The seven bytes read, and up to six more read ahead while looking for a
    // frame that starts inside them.
    std::array<std::uint8_t, 2 * BootFrame::kSize - 1> bytes{};
    std::size_t count = Take(bytes.data(), BootFrame::kSize);
    std::copy_n(bytes.begin(), BootFrame::kSize, frame_.Bytes.begin());
    result = host.TraceStep("Read", count == BootFrame::kSize) &&
                     host.TraceStep("IsCorrectCheckSum", frame_.IsCorrectCheckSum())
                 ? Result::Answer
                 : Result::Damaged;
    std::size_t used = count;
    if (result == Result::Damaged && count == BootFrame::kSize) {
      // A start byte inside the seven: the bytes before it may be noise or
      // what is left of an earlier answer, and the frame may start there.
      used = BootFrame::kSize;
      for (std::size_t start = 1; start < BootFrame::kSize; ++start) {
        if (bytes[start] != BootFrame::kStartByte) continue;
        const std::size_t end = start + BootFrame::kSize;
        if (count < end) {
          if (!WaitForBytes(end - count, deadline)) break;
          frameSeenUs_ = ctx_.Clock.GetMicroseconds();
          count += Take(bytes.data() + count, end - count);
          if (count < end) break;
        }
        BootFrame candidate;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(start), BootFrame::kSize, candidate.Bytes.begin());
        if (host.TraceStep("Realign", candidate.IsCorrectCheckSum())) {
          // The skipped bytes settle nothing: noise, or the remains of an
          // answer that was already counted as failed.
          host.TraceBytes("<< skipped", bytes.data(), start);
          frame_ = candidate;
          result = Result::Answer;
          used = end;
          break;
        }
      }
    }
    // Bytes read ahead and not used: the start of the next answer.
    Hold(bytes.data() + used, count - used);
  }
  host.TraceBytes("<<", frame_.Data(), BootFrame::kSize);
  return result;
}

void PageAnswers::Hold(const std::uint8_t* bytes, std::size_t count) {
  std::copy_n(bytes, count, held_.begin() + static_cast<std::ptrdiff_t>(heldCount_));
  heldCount_ += count;
}

bool PageAnswers::WaitForBytes(std::size_t count, std::uint32_t deadline) {
  if (heldCount_ >= count) return true;
  return ctx_.ComSocket.WaitForData(static_cast<std::uint32_t>(count - heldCount_), MsUntil(deadline), nullptr,
                                    kPollMs);
}

std::size_t PageAnswers::Take(std::uint8_t* into, std::size_t count) {
  const std::size_t fromHeld = std::min(count, heldCount_);
  std::copy(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(fromHeld), into);
  if (fromHeld > 0) {
    std::copy(held_.begin() + static_cast<std::ptrdiff_t>(fromHeld),
              held_.begin() + static_cast<std::ptrdiff_t>(heldCount_), held_.begin());
    heldCount_ -= fromHeld;
  }
  std::size_t taken = fromHeld;
  if (taken < count) taken += ctx_.ComSocket.Read(into + fromHeld, static_cast<std::uint32_t>(count - fromHeld));
  return taken;
}

std::uint32_t PageAnswers::MsUntil(std::uint32_t deadline) {
  const auto left = static_cast<std::int32_t>(deadline - ctx_.Clock.GetTickCount());
  // A deadline that has passed still gets one look at the queue.
  return left > 0 ? static_cast<std::uint32_t>(left) : 1u;
}

}  // namespace vireo
