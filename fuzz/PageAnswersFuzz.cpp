// libFuzzer target: the page transfer's answer path. A scripted device behind
// an in-process port answers each page-write request as the input says:
// accepted, refused, any other code, damaged, cut short or not at all, each
// after any delay up to a second past the answer time-out, in the order of
// the requests, and each perhaps after noise on the line (a 00 or an FE byte,
// or a run of 00 as a framing error gives), so that noise comes before the
// first answer and between any two. The clock only moves when the transfer
// waits.
//
// Invariant: a page is reported sent only when, since its first request went
// out, the transfer has read an acknowledgement that the device gave to one
// of that page's own requests: never one owed to an earlier request. So the
// transfer succeeds only if the device acknowledged every page.
//
// VIREO_FUZZ_TRACE=1 with one input prints the requests, the answer bytes
// read and the log, to see why an input fails.
//
// Answer parameters and codes never hold the start byte 0xFF here: a frame
// that is put together from pieces of two answers can then only carry the
// code of an answer that really started there (or 0xFF), and the invariants
// do not depend on line noise that happens to look like an acknowledgement.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "serial/SerialPlatform.h"
#include "serial/Tcomsocket.h"
#include "upgrade/BootFrame.h"
#include "upgrade/CommandContext.h"
#include "upgrade/PageTransfer.h"

namespace {

using vireo::BootFrame;

const bool kTrace = std::getenv("VIREO_FUZZ_TRACE") != nullptr;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Empty() const { return pos_ >= size_; }
  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

class FuzzClock final : public vireo::TickClock {
 public:
  std::uint32_t GetTickCount() override { return now_; }
  void Sleep(std::uint32_t ms) override { now_ += ms; }

 private:
  std::uint32_t now_ = 1000;
};

struct AnswerByte {
  std::uint8_t Value;
  std::uint32_t DueTick;
  std::uint16_t Page;  // of the request it answers
  bool AckCode;        // the code byte of an acknowledgement
};

// The device's side of the port: parses the requests the transfer writes and
// queues the scripted answers.
class ScriptedPlatform final : public vireo::SerialPlatform {
 public:
  ScriptedPlatform(Input& input, FuzzClock& clock, std::uint32_t pageSize)
      : input_(input), clock_(clock), pageSize_(pageSize) {}

  // The page of the last request, and the pages whose acknowledgements have
  // been read since that page's first request.
  std::optional<std::uint16_t> CurrentPage;
  std::set<std::uint16_t> AcknowledgementsRead;

  bool IsDevicePathName(std::string_view) const override { return false; }
  bool Open(const std::string&) override { return open_ = true; }
  bool Close() override {
    open_ = false;
    return true;
  }
  bool IsOpen() const override { return open_; }
  bool GetState(vireo::TDcb& state) override {
    state = dcb_;
    return true;
  }
  bool SetState(const vireo::TDcb& state) override {
    dcb_ = state;
    return true;
  }
  bool SetTimeouts(const vireo::TCommTimeouts&) override { return true; }
  bool SetupQueues(std::uint32_t, std::uint32_t) override { return true; }
  bool GetStatus(vireo::TComStat& status) override {
    status.cbInQue = Due();
    return true;
  }
  bool Read(void* buffer, std::uint32_t count, std::uint32_t& bytesRead) override {
    auto* out = static_cast<std::uint8_t*>(buffer);
    bytesRead = 0;
    while (bytesRead < count && !queue_.empty() && queue_.front().DueTick <= clock_.GetTickCount()) {
      if (queue_.front().AckCode) AcknowledgementsRead.insert(queue_.front().Page);
      if (kTrace) {
        std::fprintf(stderr, "t=%u read %02X of page %u's answer\n", clock_.GetTickCount(), queue_.front().Value,
                     queue_.front().Page);
      }
      out[bytesRead++] = queue_.front().Value;
      queue_.pop_front();
    }
    return true;
  }
  bool Write(const void* buffer, std::uint32_t count, std::uint32_t& bytesWritten) override {
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    for (std::uint32_t i = 0; i < count; ++i) OnByte(in[i]);
    bytesWritten = count;
    return true;
  }
  void WaitForInput(std::uint32_t) override {}
  const vireo::SerialError& LastError() const override { return error_; }

 private:
  std::uint32_t Due() const {
    std::uint32_t n = 0;
    for (const AnswerByte& b : queue_) {
      if (b.DueTick > clock_.GetTickCount()) break;
      ++n;
    }
    return n;
  }

  void OnByte(std::uint8_t byte) {
    pending_.push_back(byte);
    if (pending_.size() == BootFrame::kSize + pageSize_) OnRequest();
  }

  static std::uint8_t NotStart(std::uint8_t b) { return b == BootFrame::kStartByte ? 0xFE : b; }

  void OnRequest() {
    const std::uint16_t page = static_cast<std::uint16_t>(pending_[2] << 8 | pending_[3]);
    pending_.clear();
    if (CurrentPage != page) AcknowledgementsRead.clear();
    CurrentPage = page;

    // What the device answers, and when.
    const std::uint8_t kind = input_.Empty() ? 0 : input_.Byte() % 6;
    BootFrame answer;
    answer.SetCommand(vireo::blcAckPage);
    for (int i = 2; i <= 5; ++i) answer.Bytes[i] = NotStart(input_.Byte());
    std::size_t length = BootFrame::kSize;
    switch (kind) {
      case 0: break;
      case 1: answer.Bytes[1] = vireo::blcNakChecksum; break;
      case 2: answer.Bytes[1] = NotStart(input_.Byte()); break;
      case 3:  // damaged on the line: its start byte or its check byte
        if (input_.Byte() % 2 == 0) {
          answer.SetCheckSum();
          answer.Bytes[0] = NotStart(input_.Byte());
        } else {
          answer.Bytes[1] = NotStart(input_.Byte());
          answer.SetCheckSum();
          answer.Bytes[6] = static_cast<std::uint8_t>(answer.Bytes[6] + 1 + input_.Byte() % 255);
        }
        break;
      case 4:
        answer.Bytes[1] = NotStart(input_.Byte());
        length = input_.Byte() % BootFrame::kSize;
        break;
      default: length = 0; break;  // no answer
    }
    if (kind != 3) answer.SetCheckSum();

    // Up to a second past the answer time-out, and never before the answer
    // to the request before it.
    const std::uint32_t timeout = vireo::TransferTimeMs(pageSize_ + 7, dcb_.BaudRate) + 3000;
    const std::uint32_t delay = input_.Empty() ? 0 : input_.Byte() * (timeout + 1000) / 255;
    if (kTrace) {
      std::fprintf(stderr, "t=%u request for page %u: answer of %zu bytes (kind %u) due at t=%u\n",
                   clock_.GetTickCount(), page, length, kind, length == 0 ? 0 : std::max(lastDue_, clock_.GetTickCount() + delay));
    }
    // Noise on the line before the answer, or where it would have been.
    std::vector<std::uint8_t> noise;
    switch (input_.Empty() ? 0 : input_.Byte() % 4) {
      case 1: noise.push_back(0x00); break;
      case 2: noise.push_back(0xFE); break;
      case 3: noise.assign(1 + input_.Byte() % 9, 0x00); break;
      default: break;
    }
    lastDue_ = std::max(lastDue_, clock_.GetTickCount() + delay);
    for (const std::uint8_t b : noise) queue_.push_back({b, lastDue_, page, false});
    if (length == 0) return;
    for (std::size_t i = 0; i < length; ++i) {
      queue_.push_back({answer.Bytes[i], lastDue_, page, i == 1 && answer.Bytes[1] == vireo::blcAckPage});
    }
  }

  Input& input_;
  FuzzClock& clock_;
  std::uint32_t pageSize_;
  bool open_ = false;
  vireo::TDcb dcb_;
  vireo::SerialError error_;
  std::vector<std::uint8_t> pending_;
  std::deque<AnswerByte> queue_;
  std::uint32_t lastDue_ = 0;
};

// Checks each page the transfer reports sent.
class CheckingHost : public vireo::CommandHost {
 public:
  explicit CheckingHost(const ScriptedPlatform& device) : device_(device) {}

  void AppendLog(const std::string& line) override {
    if (kTrace) std::fprintf(stderr, "%s\n", line.c_str());
    if (line == "   Page sent successfully." && device_.AcknowledgementsRead.count(*device_.CurrentPage) == 0) {
      // Reported sent on an answer that was not the device's acknowledgement
      // of this page.
      std::abort();
    }
  }
  std::optional<std::string> ChooseFile(const vireo::FileDialogOptions&) override { return std::nullopt; }
  std::string PortText() override { return "COM1"; }
  std::string SpeedText() override { return "115200"; }
  bool WithConfirmation() override { return true; }

 private:
  const ScriptedPlatform& device_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  const std::uint32_t pages = input.Byte() % 4 + 1;
  const std::uint32_t pageSize = input.Byte() % 64 + 1;

  FuzzClock clock;
  auto platform = std::make_unique<ScriptedPlatform>(input, clock, pageSize);
  ScriptedPlatform& device = *platform;
  vireo::TCOMSocket port(std::move(platform));
  port.Clock = &clock;
  if (!port.Connect("COM1", 115200)) std::abort();

  CheckingHost host(device);
  vireo::CommandContext ctx{host, port, clock};
  vireo::RegionBuffer buffer(std::vector<std::uint8_t>(pages * pageSize, 0x5A));
  const bool sent = vireo::SendPages(ctx, vireo::RegionKind::Flash, pageSize, buffer, true, 0);
  // Success with a page never reported sent.
  if (sent && device.CurrentPage != pages - 1) std::abort();
  return 0;
}
