#include "upgrade/PageTransfer.h"

#include <optional>
#include <string>
#include <vector>

#include "upgrade/BootFrame.h"
#include "base/Format.h"
#include "upgrade/PageAnswers.h"

namespace vireo {

namespace {

// The device answers a page within this time after its line time.
constexpr std::uint32_t kAnswerGraceMs = 3000;
// Timed mode: the adapter reads nothing back, so the tool waits this long
// after the page's line time (the frame counted twice) before going on.
constexpr std::uint32_t kTimedModeGraceMs = 100;

enum class Verdict { Accepted, Failed, PageNumberRefused, OutOfStep };

// The region fails when an answer comes that no request is owed.
constexpr const char* kOutOfStepLine = "   Answers out of step: an answer came for no request.";

}  // namespace

std::uint8_t WriteCodeOf(RegionKind kind) {
  switch (kind) {
    case RegionKind::Flash: return blcCmdWriteFlash;
    case RegionKind::Eeprom: return blcCmdWriteEeprom;
    case RegionKind::FlashRbf: return blcCmdWriteFlashRbf;
  }
  return blcCmdWriteFlash;
}

std::uint32_t TransferTimeMs(std::uint32_t bytes, std::uint32_t baud) {
  // A port is never configured at 0 baud; guard the division all the same.
  return baud == 0 ? 0 : bytes * 10000u / baud;
}

TransferEnd SendRegion(CommandContext& ctx, RegionKind kind, std::uint32_t pageSize, RegionBuffer& buffer,
                       bool withConfirmation, std::int32_t firstPage, AnswerLine* line, BoardFailure* why) {
  // The extension and the page count divide by the page size.
  if (pageSize == 0) return TransferEnd::Failed;

  CommandHost& host = ctx.Host;
  TCOMSocket& port = ctx.ComSocket;

  std::uint32_t size = static_cast<std::uint32_t>(buffer.Size());
  host.AppendLog(Format("   The size of the data to be transmitted.: %i.", static_cast<int>(size)));
  const std::uint32_t rest = pageSize - size % pageSize;
  if (rest < pageSize) {
    buffer.Extend(static_cast<std::size_t>(size) + rest);
    size += rest;
  }
  const std::uint32_t pageCount = size / pageSize;
  host.AppendLog(Format("   Number of pages to send: %i.", static_cast<int>(pageCount)));

  std::uint32_t offset = 0;
  std::int64_t pageIndex = firstPage;
  int attempts = 0;
  BootFrame frame;
  AnswerLine ownLine;
  PageAnswers answers(ctx, frame, line != nullptr ? *line : ownLine);
  host.SetProgressMax(static_cast<int>(pageCount));

  // The page under way's failed attempts and the line that told the last
  // one; the line that told the page's fate.
  std::vector<std::string> failedAttempts;
  std::string failureLine;
  std::string sendingLine;
  // How the transfer ends early, for the caller (`why`).
  auto ends = [&](std::string_view kind, std::string lineSaid) {
    if (why == nullptr) return;
    *why = BoardFailure{};
    why->Kind = std::string(kind);
    why->Page = static_cast<int>(pageIndex & 0xFFFF);
    if (kind == kFailurePageAttempts) why->Attempts = failedAttempts;
    why->Line = std::move(lineSaid);
  };
  auto outOfStep = [&] {
    host.AppendLog(kOutOfStepLine);
    ends(kFailureOutOfStep, kOutOfStepLine);
    return TransferEnd::OutOfStep;
  };
  // The transfer ends: an answer waiting for which nothing is owed means that
  // an earlier answer was given to the wrong request.
  auto finish = [&](TransferEnd result) {
    if (withConfirmation && !answers.TransferEnds()) return outOfStep();
    return result;
  };

  // Logs what an answer means for the page and counts a failed attempt.
  auto judge = [&](PageAnswers::Result result) {
    if (result == PageAnswers::Result::Unowed) return Verdict::OutOfStep;
    if (result == PageAnswers::Result::Missing || result == PageAnswers::Result::Damaged) {
      ++attempts;
      failedAttempts.emplace_back(result == PageAnswers::Result::Missing ? kAttemptNoAnswer : kAttemptDamaged);
      host.PageAttemptFailed();
      failureLine = Format("      Confirmation error - attempt %i/%i.", attempts, kPageAttemptLimit);
      host.AppendLog(failureLine);
      return Verdict::Failed;
    }
    const std::uint8_t code = frame.Command();
    if (code == blcAckPage) return Verdict::Accepted;
    if (code == blcNakPageNumber) {
      failureLine = "      Page number error.";
      host.AppendLog(failureLine);
      return Verdict::PageNumberRefused;
    }
    ++attempts;
    host.PageAttemptFailed();
    if (code == blcNakChecksum) {
      failedAttempts.emplace_back(kAttemptChecksum);
      failureLine = Format("      Page checksum error. - próba %i/%i.", attempts, kPageAttemptLimit);
    } else {
      failedAttempts.push_back(UnknownAnswerAttempt(code));
      failureLine =
          Format("      Unknown error (Cmd: %i) - próba %i/%i.", static_cast<int>(code), attempts, kPageAttemptLimit);
    }
    host.AppendLog(failureLine);
    return Verdict::Failed;
  };
  // A late refusal of an earlier attempt of this page: that attempt was
  // counted when it timed out or broke; its answer only settles it.
  auto settlesOnly = [&](PageAnswers::Result result) {
    return result == PageAnswers::Result::Earlier && frame.Command() != blcAckPage &&
           frame.Command() != blcNakPageNumber;
  };

  while (offset < size) {
    host.ProcessMessages();
    if (host.CancelRequested()) {
      ends(kFailureInterrupted, {});
      return TransferEnd::Failed;
    }
    const auto sent = static_cast<int>(pageIndex - firstPage);
    host.SetProgressPosition(sent);
    sendingLine = Format("   Sending page: %i/%i...", sent + 1, static_cast<int>(pageCount));
    host.AppendLog(sendingLine);
    host.PageAttemptBegins(attempts + 1, kPageAttemptLimit);

    const std::uint8_t* page = buffer.Data() + offset;
    // Answers are read into the same frame; a damaged one may have left a
    // foreign byte 0, and every request must start with the start byte.
    frame.Bytes[0] = BootFrame::kStartByte;
    frame.SetCommand(WriteCodeOf(kind));
    frame.SetPageNumber(static_cast<std::uint16_t>(pageIndex & 0xFFFF));
    frame.SetDataSum(page, pageSize);
    frame.SetCheckSum();
    host.TraceBytes(">>", frame.Data(), BootFrame::kSize);
    host.TraceBytes(">>", page, pageSize);
    if (withConfirmation) {
      // What came before the page's first request answers earlier requests.
      if (attempts == 0 && !answers.PageBegins()) return outOfStep();
      answers.RequestBegins(static_cast<std::uint32_t>(BootFrame::kSize) + pageSize);
    }

    // A short write has no line of its own: the page's line is the last.
    if (!host.TraceStep("Write FirmwareWrite CMD", port.Write(frame.Data(), BootFrame::kSize) == BootFrame::kSize)) {
      ends(kFailureWrite, sendingLine);
      return TransferEnd::Failed;
    }
    if (!host.TraceStep("Write FirmwareWrite PAGE", port.Write(page, pageSize) == pageSize)) {
      ends(kFailureWrite, sendingLine);
      return TransferEnd::Failed;
    }

    Verdict verdict = Verdict::Accepted;
    if (withConfirmation) {
      host.AppendLog("      Wwaiting for confirmation...");
      frame.ClearParams();
      const std::uint32_t timeout = TransferTimeMs(pageSize + 7, port.State.BaudRate) + kAnswerGraceMs;
      answers.RequestSent(timeout);
      PageAnswers::Result result = answers.Next();
      // A refusal read for an earlier attempt settles it; this attempt's own
      // answer comes after it. When none comes, that refusal may well have
      // been this attempt's answer, the earlier one's being lost: the attempt
      // fails with its line.
      std::optional<BootFrame> refusal;
      while (settlesOnly(result)) {
        refusal = frame;
        result = answers.Next();
      }
      if (result == PageAnswers::Result::Missing && refusal) {
        frame = *refusal;
        result = PageAnswers::Result::Answer;
      }
      // An acceptance read for an earlier attempt stores the page as well.
      verdict = judge(result);
      // The page is settled only once every attempt's answer has come or is
      // lost; a refusal of the newest attempt among them fails the page after
      // all.
      while (verdict == Verdict::Accepted && answers.Owed() > 0) {
        const PageAnswers::Result owed = answers.NextOwed();
        if (owed != PageAnswers::Result::Missing && !settlesOnly(owed)) verdict = judge(owed);
      }
    } else {
      ctx.Clock.Sleep(TransferTimeMs(pageSize + 14, port.State.BaudRate) + kTimedModeGraceMs);
    }

    if (verdict == Verdict::Accepted) {
      if (withConfirmation && !answers.PageEnds()) return outOfStep();
      host.AppendLog("   Page sent successfully.");
      attempts = 0;
      failedAttempts.clear();
      offset += pageSize;
      ++pageIndex;
      continue;
    }
    if (verdict == Verdict::OutOfStep) return outOfStep();
    if (verdict == Verdict::PageNumberRefused) {
      ends(kFailurePageNumberRefused, failureLine);
      return finish(TransferEnd::Failed);
    }
    if (attempts >= kPageAttemptLimit) {
      ends(kFailurePageAttempts, failureLine);
      return finish(TransferEnd::Failed);
    }
  }
  return finish(TransferEnd::Sent);
}

}  // namespace vireo
