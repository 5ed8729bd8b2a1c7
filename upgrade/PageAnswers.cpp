#include "upgrade/PageAnswers.h"

#include <algorithm>

namespace vireo {

namespace {

constexpr std::uint32_t kPollMs = 10;

}  // namespace

void PageAnswers::RequestSent(std::uint32_t timeoutMs) {
  owed_.push_back({ctx_.Clock.GetTickCount(), timeoutMs});
}

PageAnswers::Result PageAnswers::Next(std::uint32_t timeoutMs) {
  return ReadUntil(ctx_.Clock.GetTickCount() + timeoutMs);
}

PageAnswers::Result PageAnswers::NextOwed() {
  if (owed_.empty()) return Result::Missing;
  const Request& oldest = owed_.front();
  const Result result = ReadUntil(oldest.SentTick + 2 * oldest.TimeoutMs);
  if (result == Result::Missing) owed_.pop_front();
  return result;
}

PageAnswers::Result PageAnswers::ReadUntil(std::uint32_t deadline) {
  CommandHost& host = ctx_.Host;
  Result result = Result::Missing;
  if (host.TraceStep("WaitForData", WaitForBytes(BootFrame::kSize, deadline))) {
    std::array<std::uint8_t, BootFrame::kSize> bytes{};
    const bool whole = host.TraceStep("Read", Take(bytes.data(), BootFrame::kSize) == BootFrame::kSize);
    std::copy(bytes.begin(), bytes.end(), frame_.Bytes.begin());
    result = whole && host.TraceStep("IsCorrectCheckSum", frame_.IsCorrectCheckSum()) ? Result::Answer
                                                                                       : Result::Damaged;
    if (whole && result == Result::Damaged) {
      // A start byte inside the seven: the bytes before it may be what is left
      // of an earlier answer, and the frame may start there.
      const auto start = std::find(bytes.begin() + 1, bytes.end(), BootFrame::kStartByte);
      if (start != bytes.end()) {
        const auto skipped = static_cast<std::size_t>(start - bytes.begin());
        BootFrame candidate;
        std::copy(start, bytes.end(), candidate.Bytes.begin());
        const std::size_t kept = BootFrame::kSize - skipped;
        const bool rest = WaitForBytes(skipped, deadline) && Take(candidate.Data() + kept, skipped) == skipped;
        if (host.TraceStep("Realign", rest && candidate.IsCorrectCheckSum())) {
          // The skipped bytes were an earlier request's broken answer when
          // one is owed besides this one; otherwise they were noise.
          if (owed_.size() > 1) Settle();
          frame_ = candidate;
          result = Result::Answer;
        } else if (rest) {
          // Neither frame checks out: the next answer is read from the start
          // byte on.
          std::copy(candidate.Bytes.begin(), candidate.Bytes.end(), held_.begin());
          heldCount_ = BootFrame::kSize;
        } else {
          std::copy(start, bytes.end(), held_.begin());
          heldCount_ = kept;
        }
      }
    }
    Settle();
  }
  host.TraceBytes("<<", frame_.Data(), BootFrame::kSize);
  return result;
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
  if (fromHeld == count) return count;
  return fromHeld + ctx_.ComSocket.Read(into + fromHeld, static_cast<std::uint32_t>(count - fromHeld));
}

std::uint32_t PageAnswers::MsUntil(std::uint32_t deadline) {
  const auto left = static_cast<std::int32_t>(deadline - ctx_.Clock.GetTickCount());
  // A deadline that has passed still gets one look at the queue.
  return left > 0 ? static_cast<std::uint32_t>(left) : 1u;
}

void PageAnswers::Settle() {
  if (!owed_.empty()) owed_.pop_front();
}

}  // namespace vireo
