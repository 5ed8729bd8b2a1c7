#include "upgrade/PageAnswers.h"

#include <algorithm>

namespace vireo {

namespace {

constexpr std::uint32_t kPollMs = 10;

}  // namespace

void PageAnswers::PageBegins() {
  // Whatever is waiting before the page's first request goes out answers an
  // earlier request.
  pageStart_ = consumed_ + heldCount_ + ctx_.ComSocket.InQueue();
}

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
  // Bytes that were waiting before this page's first request went out belong
  // to answers to earlier pages, given up on: they say nothing of this page.
  while (consumed_ < pageStart_) {
    std::uint8_t earlier = 0;
    if (Take(&earlier, 1) != 1) break;
    host.TraceBytes("<< earlier page", &earlier, 1);
  }
  if (host.TraceStep("WaitForData", WaitForBytes(BootFrame::kSize, deadline))) {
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
      // A start byte inside the seven: the bytes before it may be what is
      // left of an earlier answer, and the frame may start there.
      used = BootFrame::kSize;
      for (std::size_t start = 1; start < BootFrame::kSize; ++start) {
        if (bytes[start] != BootFrame::kStartByte) continue;
        const std::size_t end = start + BootFrame::kSize;
        if (count < end) {
          if (!WaitForBytes(end - count, deadline)) break;
          count += Take(bytes.data() + count, end - count);
          if (count < end) break;
        }
        BootFrame candidate;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(start), BootFrame::kSize, candidate.Bytes.begin());
        if (host.TraceStep("Realign", candidate.IsCorrectCheckSum())) {
          // The skipped bytes were an earlier request's broken answer when
          // one is owed besides this one; otherwise they were noise.
          if (owed_.size() > 1) Settle();
          frame_ = candidate;
          result = Result::Answer;
          used = end;
          break;
        }
      }
    }
    // Bytes read ahead and not used: the start of the next answer.
    Hold(bytes.data() + used, count - used);
    Settle();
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
  consumed_ += taken;
  return taken;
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
