#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "upgrade/BootFrame.h"
#include "upgrade/CommandContext.h"

namespace vireo {

// The device's answers to the page writes of one transfer, and the account of
// the requests still waiting for theirs.
//
// An answer carries no page number: the tool knows which request it answers
// only by counting. The device answers its requests one after the other, so
// the answers come in the order of the requests, but an answer may come after
// its time-out, or not at all. Every request therefore stays owed until a
// whole answer has been read for it, or until it has had one more answer
// time-out after its own (then its answer is taken as lost). Nothing that
// arrives is thrown away unread: a late answer is read as the oldest answer
// owed, which is always one to the page being sent, since a page is settled
// only when nothing more is owed to it.
//
// The rules that keep the count:
//  - Only a whole answer that passes the check settles a request. Bytes that
//    are none (noise on the line, the remains of a short or damaged answer)
//    may fail the attempt under way, but the request stays owed.
//  - Every owed request but the newest has already been counted as a failed
//    attempt. An answer read for one of them settles it and is reported as
//    Earlier: it neither counts again nor fails the attempt under way.
//  - An answer can not be complete before the request's bytes and its own 7
//    have crossed the line (10 bits a byte). One that is complete sooner after
//    the request began to be written belongs to an earlier request; when the
//    newest request is the only one owed, that request was already given up,
//    and the count is lost. The check needs a port that keeps its line time
//    (TCOMSocket::KeepsLineTime); a pseudo-terminal passes answers on at
//    once, and there it is left out. Many ports that the system gives as a
//    line do the same (virtual COM ports, USB devices that take the speed as
//    a setting only), and they show it: an answer complete sooner than its
//    line time while nothing was written off (no earlier answer can still be
//    on its way) can only be the request's own, so the port does not keep
//    line time, and the check is off for the rest of the run. After a
//    write-off, an early answer still means that the count is lost.
//  - Bytes that arrived before a page's first request, and those waiting when
//    a transfer ends, answer earlier requests: a whole answer among them for
//    which nothing is owed also means the count is lost.
//  - A request written off may still have its answer come, later than any
//    time-out: a device may hold it until its next request arrives. It is
//    then read as the next request's answer, and that request's own answer
//    follows. So once a request has gone out after a write-off, the page it
//    belongs to is settled only after two answer time-outs of quiet (as long
//    as any answer stays owed): a whole answer in it is owed nothing, and the
//    count is lost. This needs no line
//    time, and holds on a pseudo-terminal too.
//
// A short or damaged answer leaves bytes that would shift every later answer.
// When seven bytes fail the check but hold a start byte after their first,
// the reader tries the frame that starts there: if it checks out, the bytes
// before it were noise or the remains of an earlier answer, and the line is
// back in step. If no such frame checks out, the seven bytes are one damaged
// answer, and what was read beyond them is kept for the next answer.

// An answer came sooner than its line time, while no earlier answer could be
// on its way: the port does not keep line time, and the check against it is
// off for the rest of the run (TCOMSocket::LineTimeShownNotKept); the trace
// says so once.
void AnswerCameBeforeItsLineTime(CommandContext& ctx);

// Whether an answer complete `elapsedUs` after its request began to be
// written came sooner than the line time `lineTimeUs` of the request and the
// answer, beyond what the clocks' whole milliseconds may blur.
bool SoonerThanLineTime(std::uint32_t elapsedUs, std::uint32_t lineTimeUs);

// What the transfer of one region leaves the next on the same line.
struct AnswerLine {
  // A request was written off and no request has gone out since: its answer
  // may still come, released by the next request.
  bool AnswerMayStillCome = false;
  // A request went out after a write-off: the page it belongs to waits for
  // quiet before it counts as sent.
  bool QuietDue = false;
};

class PageAnswers {
 public:
  enum class Result {
    Answer,   // `frame` holds the answer to the newest request, which it settled
    Earlier,  // `frame` holds a late answer to an earlier, already counted request of this page
    Damaged,  // seven bytes came that are no answer; nothing was settled
    Missing,  // no whole answer within the time allowed
    Unowed,   // a whole answer came for which nothing is owed: the count is lost
  };

  PageAnswers(CommandContext& ctx, BootFrame& frame, AnswerLine& line) : ctx_(ctx), frame_(frame), line_(line) {}

  // The first request of a page is about to go out: reads what has arrived
  // before it, which answers earlier requests only. False when a whole answer
  // is among it for which nothing is owed.
  bool PageBegins() { return ReadArrived("<< earlier page"); }

  // A page-write request of `requestBytes` (frame and page) is about to be
  // written: the time its first byte can go out.
  void RequestBegins(std::uint32_t requestBytes);
  // The request has been written; its answer is due within timeoutMs.
  void RequestSent(std::uint32_t timeoutMs);

  // Waits for the answer to the newest request until its time-out and reads
  // it into the frame, with the usual trace steps. An answer to an earlier
  // request comes first when one is owed (Earlier).
  Result Next();

  // Answers still owed by requests that went out.
  std::size_t Owed() const { return owed_.size(); }

  // Waits for the oldest owed answer until one more answer time-out past its
  // own has passed. Missing: it is taken as lost and no longer owed.
  Result NextOwed();

  // The page's answers are all settled and it is about to count as sent.
  // After a write-off with a request since, waits two answer time-outs for an
  // answer owed nothing. False when one comes: the count is lost.
  bool PageEnds();

  // The transfer ends: reads what has arrived. False when a whole answer is
  // among it for which nothing is owed.
  bool TransferEnds() { return ReadArrived("<< after the transfer"); }

 private:
  struct Request {
    std::uint32_t SentTick;
    std::uint32_t TimeoutMs;
    std::uint32_t BeganUs;      // just before the request's first byte was written
    std::uint32_t LineTimeUs;   // the request's bytes and its answer's at the set speed
  };

  Result ReadUntil(std::uint32_t deadline);
  Result Settle(Result read);
  bool ReadArrived(const char* label);
  void TakeArrived(std::vector<std::uint8_t>& bytes);
  bool SettleArrived(const std::vector<std::uint8_t>& bytes, const char* label);
  bool WaitForBytes(std::size_t count, std::uint32_t deadline);
  std::size_t Take(std::uint8_t* into, std::size_t count);
  void Hold(const std::uint8_t* bytes, std::size_t count);
  std::uint32_t MsUntil(std::uint32_t deadline);

  CommandContext& ctx_;
  BootFrame& frame_;
  AnswerLine& line_;
  std::deque<Request> owed_;
  Request next_{};  // the request being written
  // When the last whole frame read was seen complete, in microseconds.
  std::uint32_t frameSeenUs_ = 0;
  // Bytes read past a damaged answer while looking for a frame inside it;
  // they are the first bytes of the next answer and are read before the port.
  std::array<std::uint8_t, BootFrame::kSize - 1> held_{};
  std::size_t heldCount_ = 0;
};

}  // namespace vireo
