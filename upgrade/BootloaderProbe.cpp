#include "upgrade/BootloaderProbe.h"

#include <algorithm>
#include <vector>

#include "upgrade/BootFrame.h"

namespace vireo {

namespace {

// The pause between two looks; it ends as soon as bytes arrive.
constexpr std::uint32_t kProbePollMs = 100;

// Whether `bytes` holds a whole version answer that passes its check.
bool HoldsVersionAnswer(const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i + BootFrame::kSize <= bytes.size(); ++i) {
    BootFrame frame;
    for (std::size_t k = 0; k < BootFrame::kSize; ++k) frame.Bytes[k] = bytes[i + k];
    if (frame.IsCorrectCheckSum() && frame.Command() == blcAckVersion) return true;
  }
  return false;
}

// Everything waiting on the line, appended to `bytes`.
void ReadWaiting(TCOMSocket& port, std::vector<std::uint8_t>& bytes) {
  std::uint8_t buffer[256];
  for (;;) {
    const std::uint32_t n = port.Read(buffer, sizeof buffer);
    if (n == 0) return;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
}

}  // namespace

bool BootloaderAnswers(TCOMSocket& port, std::uint32_t waitMs, bool* requestSent) {
  if (requestSent != nullptr) *requestSent = false;
  if (!port.IsOpen()) return false;
  std::vector<std::uint8_t> received;
  ReadWaiting(port, received);
  if (HoldsVersionAnswer(received)) return true;
  received.clear();

  BootFrame frame;
  frame.SetCommand(blcCmdVersion);
  frame.SetCheckSum();
  if (port.Write(frame.Data(), BootFrame::kSize) != BootFrame::kSize) return false;
  if (requestSent != nullptr) *requestSent = true;
  const std::uint32_t begin = port.Clock->GetTickCount();
  for (;;) {
    const std::uint32_t spent = port.Clock->GetTickCount() - begin;
    if (spent >= waitMs) return false;
    // One pause at a time, the last one cut to the time left: WaitForData
    // pauses in whole polls, and a probe that waited up to a poll beyond its
    // time would put the next probe (a waiting station's next board) later.
    const std::uint32_t pause = std::min(kProbePollMs, waitMs - spent);
    if (!port.WaitForData(1, pause, nullptr, pause)) continue;
    ReadWaiting(port, received);
    if (HoldsVersionAnswer(received)) return true;
    // Noise, or the first part of an answer: keep the tail, wait for the rest.
    if (received.size() > BootFrame::kSize) received.erase(received.begin(), received.end() - (BootFrame::kSize - 1));
  }
}

}  // namespace vireo
