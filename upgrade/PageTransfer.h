#pragma once

#include <cstdint>

#include "base/BoardFailure.h"
#include "upgrade/CommandContext.h"
#include "upgrade/PageAnswers.h"
#include "base/RegionBuffer.h"
#include "upgrade/RegionKind.h"

namespace vireo {

// The page-write request code of a region.
std::uint8_t WriteCodeOf(RegionKind kind);

// Failed attempts after which a page, and the transfer, is given up.
constexpr int kPageAttemptLimit = 5;

// Line time in ms of `bytes` at 10 bits per byte, in 32-bit arithmetic.
std::uint32_t TransferTimeMs(std::uint32_t bytes, std::uint32_t baud);

// How the transfer of a region ended.
enum class TransferEnd {
  Sent,       // every page accepted, or an empty buffer
  Failed,     // ended early: a short write, a refused page number, five failed attempts, a stop
  OutOfStep,  // an answer came that no request was owed: which page an answer was
              // given to can no longer be told, and a page reported sent may be missing
};

// Sends one region page by page over the open port (see PageTransfer.cpp). A
// page size of 0 is refused (Failed) before anything is sent or logged.
// `line` carries what one region's answers leave the next region's, when the
// regions go out one after another on the same line. When the transfer ends
// early, `why` (when given) says how, as the transfer saw it: its kind
// (page_attempts with the page's failed attempts, page_number_refused,
// write, out_of_step, interrupted when the host asked to stop), the page's
// number in the frame and the log line that says so (empty for a stop); the
// caller adds the region's name. Nothing is logged for it.
TransferEnd SendRegion(CommandContext& ctx, RegionKind kind, std::uint32_t pageSize, RegionBuffer& buffer,
                       bool withConfirmation, std::int32_t firstPage, AnswerLine* line = nullptr,
                       BoardFailure* why = nullptr);

// SendRegion as a yes or no: true when every page was accepted, or when the
// buffer was empty; false when the transfer ended early or out of step.
inline bool SendPages(CommandContext& ctx, RegionKind kind, std::uint32_t pageSize, RegionBuffer& buffer,
                      bool withConfirmation, std::int32_t firstPage, BoardFailure* why = nullptr) {
  return SendRegion(ctx, kind, pageSize, buffer, withConfirmation, firstPage, nullptr, why) == TransferEnd::Sent;
}

}  // namespace vireo
