#pragma once

#include <cstdint>

#include "upgrade/CommandContext.h"
#include "base/RegionBuffer.h"
#include "upgrade/RegionKind.h"

namespace vireo {

// The page-write request code of a region.
std::uint8_t WriteCodeOf(RegionKind kind);

// Failed attempts after which a page, and the transfer, is given up.
constexpr int kPageAttemptLimit = 5;

// Line time in ms of `bytes` at 10 bits per byte, in 32-bit arithmetic.
std::uint32_t TransferTimeMs(std::uint32_t bytes, std::uint32_t baud);

// Sends one region page by page over the open port (see PageTransfer.cpp).
// True when every page was accepted, or when the buffer was empty; false when
// the transfer ended early. A page size of 0 is refused before anything is
// sent or logged.
bool SendPages(CommandContext& ctx, RegionKind kind, std::uint32_t pageSize, RegionBuffer& buffer,
               bool withConfirmation, std::int32_t firstPage);

}  // namespace vireo
