#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "upgrade/BootFrame.h"
#include "upgrade/CommandContext.h"

namespace vireo {

// The device's answers to the page writes of one transfer, and the account of
// the requests still waiting for theirs.
//
// An answer carries no page number: the tool knows which request it answers
// only by counting. The device answers its requests one after the other, so
// the answers come in the order of the requests, but an answer may come after
// its time-out, or not at all. Every request therefore stays owed until an
// answer has been read for it, or until it has had one more answer time-out
// after its own (then its answer is taken as lost). Nothing that arrives is
// thrown away: a late answer is read as the next answer owed, which is always
// one to the page being sent, since a page is settled only when nothing more
// is owed to it.
//
// A short or damaged answer leaves bytes that would shift every later answer.
// When seven bytes fail the check but hold a start byte after their first,
// the reader tries the frame that starts there: if it checks out, the bytes
// before it were the remains of an earlier request's answer, already counted
// as a failed attempt by its time-out, and the line is back in step. If no
// such frame checks out, the seven bytes are one damaged answer, and what was
// read beyond them is kept for the next answer.
class PageAnswers {
 public:
  enum class Result {
    Answer,   // `frame` holds an answer that passed the check
    Damaged,  // seven bytes came that are no answer
    Missing,  // no whole answer within the time allowed
  };

  PageAnswers(CommandContext& ctx, BootFrame& frame) : ctx_(ctx), frame_(frame) {}

  // The first request of a page is about to go out.
  void PageBegins();

  // A page-write request has gone out; its answer is due within timeoutMs.
  void RequestSent(std::uint32_t timeoutMs);

  // Waits at most timeoutMs for the next answer owed and reads it into the
  // frame, with the usual trace steps. The answer settles the oldest request.
  Result Next(std::uint32_t timeoutMs);

  // Answers still owed by requests that went out.
  std::size_t Owed() const { return owed_.size(); }

  // Waits for the oldest owed answer until one more answer time-out past its
  // own has passed. Missing: it is taken as lost and no longer owed.
  Result NextOwed();

 private:
  struct Request {
    std::uint32_t SentTick;
    std::uint32_t TimeoutMs;
  };

  Result ReadUntil(std::uint32_t deadline);
  bool WaitForBytes(std::size_t count, std::uint32_t deadline);
  std::size_t Take(std::uint8_t* into, std::size_t count);
  void Hold(const std::uint8_t* bytes, std::size_t count);
  std::uint32_t MsUntil(std::uint32_t deadline);
  void Settle();

  CommandContext& ctx_;
  BootFrame& frame_;
  std::deque<Request> owed_;
  // Positions in the stream of received bytes: the next byte to be read, and
  // the first that can belong to the current page's answers.
  std::uint64_t consumed_ = 0;
  std::uint64_t pageStart_ = 0;
  // Bytes read past a damaged answer while looking for a frame inside it;
  // they are the first bytes of the next answer and are read before the port.
  std::array<std::uint8_t, BootFrame::kSize - 1> held_{};
  std::size_t heldCount_ = 0;
};

}  // namespace vireo
