// The upgrade sequence and the page transfer against the simulated bootloader
// in-process (no pseudo-terminal), so that they run on every system the tool
// builds for, Windows included: the worked upgrade, answers that come late or
// broken, and the refusals that must stop it.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "devsim/FaultPlan.h"
#include "serial/SerialPlatform.h"
#include "support/ModelDevice.h"
#include "support/RecordingHost.h"
#include "upgrade/CommandContext.h"
#include "upgrade/FirmwarePackage.h"
#include "upgrade/UpgradeSequence.h"

namespace vireo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// Holds values only, so a test can examine the run after the device, host and port local to
// Upgrade are gone.
struct UpgradeRun {
  CommandResult Result;
  Lines Log;
  devsim::Record Record;
};

// Takes the package by value because the transfer pads regions in place; the caller's copy keeps
// its length.
UpgradeRun Upgrade(FirmwarePackage package, const std::vector<const char*>& faults) {
  devsim::DeviceOptions options;
  for (const char* f : faults) options.Faults.push_back(devsim::ParseFault(f));
  // The device is told the page sizes of the package, keyed by write command, so that both ends
  // agree on how long a page is.
  options.PageSize[blcCmdWriteFlash] = package.Header.FlashPageSize;
  options.PageSize[blcCmdWriteEeprom] = package.Header.EepromPageSize;
  options.PageSize[blcCmdWriteFlashRbf] = package.Header.FlashRbfPageSize;
  test::ModelDevice device(options);
  test::RecordingHost host;  // COM3 at 9600, the RS-485/RS232 programmer
  TCOMSocket port(device.ToolPlatform());
  // The device serves as the clock for both the port and the sequence. Time-outs and answer delays
  // are then measured on one time line, and a delay of 3500 ms means the same to both sides. The
  // device is declared before the port, so it outlives the port that refers to it.
  port.Clock = &device;
  CommandContext ctx{host, port, device};
  const CommandResult result = UpgradeDevice(ctx, package, true);
  return {result, host.Lines, device.Record()};
}

// Region 2 stays empty unless the caller fills it, though its page size is set. Device ID 5 is the
// version the simulated device reports in the worked upgrade.
FirmwarePackage Package(Bytes flash, Bytes eeprom, std::uint32_t flashPageSize, std::uint32_t eepromPageSize) {
  FirmwarePackage package;
  package.Header.IsSet = true;
  package.Header.DeviceID = 5;
  package.Header.FlashPageSize = flashPageSize;
  package.Header.EepromPageSize = eepromPageSize;
  package.Header.FlashRbfPageSize = 256;
  package.Regions[0] = RegionBuffer(std::move(flash));
  package.Regions[1] = RegionBuffer(std::move(eeprom));
  return package;
}

// Gives what the device should hold: 8 bytes at page size 128 become (8 + 127) / 128 * 128 = 128,
// filled with zeros. Whole pages and empty data keep their length. The page size must not be zero.
Bytes Padded(Bytes bytes, std::size_t pageSize) {
  bytes.resize((bytes.size() + pageSize - 1) / pageSize * pageSize, 0x00);
  return bytes;
}

// Steps of 7 wrap at 256, so neighbouring pages differ: 128 bytes on, the value has moved by 896,
// which is 128 modulo 256. A page written in its neighbour's place therefore shows.
Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

TEST(InProcessDeviceTest, WorkedUpgradeLogsEveryStepAndSwitchesTo115200) {
  const Bytes flash = {0x0C, 0x94, 0x34, 0x00, 0x11, 0xFF, 0xFF, 0xFF};
  const Bytes eeprom = {1, 2, 3, 4, 5, 6, 7, 8};
  const UpgradeRun run = Upgrade(Package(flash, eeprom, 128, 16), {});

  EXPECT_EQ(run.Result, CommandResult::Succeeded);
  // Lines are compared to the letter, spelling included, so a change to the tool's wording must be
  // made here too. The empty third region still logs its size and page count.
  EXPECT_EQ(run.Log,
            (Lines{"Connecting....", "Connected.", "Port: COM3", "Baudrate: 9600", "Reading protocol version...",
                   "Protokol version: 5.", "Switching to 115200...", "Connected.", "Port: COM3", "Baudrate: 115200",
                   "Flash sending...", "   The size of the data to be transmitted.: 8.",
                   "   Number of pages to send: 1.", "   Sending page: 1/1...", "      Wwaiting for confirmation...",
                   "   Page sent successfully.", "Flash sending is completed successfully...", "Eeprom sending...",
                   "   The size of the data to be transmitted.: 8.", "   Number of pages to send: 1.",
                   "   Sending page: 1/1...", "      Wwaiting for confirmation...", "   Page sent successfully.",
                   "Eeprom sending is completed successfully...", "Flash_rbf sending...",
                   "   The size of the data to be transmitted.: 0.", "   Number of pages to send: 0.",
                   "Device restart ...", "Upgrade completed.", "Port disconnected."}));
  // One version request, one flash page, one EEPROM page and the restart; the empty region sends
  // nothing. The test must stop on another count, since the entries are indexed below.
  ASSERT_EQ(run.Record.Requests.size(), 4u);
  EXPECT_EQ(run.Record.Requests[0].Result, devsim::Outcome::Version);
  // The version is asked for at the host's own speed, and the switch to 115200 comes before the
  // first page.
  EXPECT_EQ(run.Record.Requests[0].Speed, 9600u);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(run.Record.Requests[i].Speed, 115200u) << "request " << i;
  EXPECT_EQ(run.Record.Requests[3].Result, devsim::Outcome::Restart);
  // LastRegion gives null for a region that was never written, so this must stop the test before
  // the pointer is used.
  ASSERT_NE(run.Record.LastRegion(blcCmdWriteFlash), nullptr);
  EXPECT_EQ(run.Record.LastRegion(blcCmdWriteFlash)->Bytes, Padded(flash, 128));
  ASSERT_NE(run.Record.LastRegion(blcCmdWriteEeprom), nullptr);
  EXPECT_EQ(run.Record.LastRegion(blcCmdWriteEeprom)->Bytes, Padded(eeprom, 16));
}

// A flash region of 4 pages of 128 bytes and an EEPROM region of 2 pages.
// Whatever the answers did, a success means that the device holds every
// page, and a refusal the tool cannot ride out ends without the restart.
struct FaultCase {
  std::string Name;
  // Written as region:page:attempt=kind, with pages counted from 0 and attempts from 1. The
  // attempt can be a range such as 1-4, or * for every attempt.
  std::vector<const char*> Faults;
  CommandResult Result;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Failures then print the row's name instead of its raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.Name; }

class InProcessFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(InProcessFaultTest, SuccessOnlyWithEveryPageOnTheDevice) {
  const FaultCase& c = GetParam();
  // Both regions are whole pages, so the device's contents can be compared with them directly,
  // without padding.
  const Bytes flash = Pattern(4 * 128, 3);
  const Bytes eeprom = Pattern(2 * 16, 9);
  const UpgradeRun run = Upgrade(Package(flash, eeprom, 128, 16), c.Faults);

  EXPECT_EQ(run.Result, c.Result);
  // Exactly one restart counts, so a success that restarted the device twice would fail as well.
  const bool restarted = run.Record.Count(devsim::Outcome::Restart) == 1;
  // The last line reports the port closing, so the completion line is the one before it. The size
  // test comes first because size() - 2 would wrap on a shorter log.
  const bool completed = run.Log.size() >= 2 && run.Log[run.Log.size() - 2] == "Upgrade completed.";
  EXPECT_EQ(restarted, c.Result == CommandResult::Succeeded);
  EXPECT_EQ(completed, c.Result == CommandResult::Succeeded);
  if (c.Result == CommandResult::Succeeded) {
    ASSERT_NE(run.Record.LastRegion(blcCmdWriteFlash), nullptr);
    EXPECT_EQ(run.Record.LastRegion(blcCmdWriteFlash)->Bytes, flash);
    ASSERT_NE(run.Record.LastRegion(blcCmdWriteEeprom), nullptr);
    EXPECT_EQ(run.Record.LastRegion(blcCmdWriteEeprom)->Bytes, eeprom);
  }
}

// A flash page is waited for 3011 ms, so an answer after 3500 ms arrives 489 ms into the wait for
// the resend, where it could be taken for a later answer. Pairing it with a refusal shows whether
// that happens. A page gets five attempts: four refusals are ridden out and a fifth ends the
// upgrade, whereas a refused page number ends it at once.
INSTANTIATE_TEST_SUITE_P(
    LateBrokenAndRefusedAnswers, InProcessFaultTest,
    ::testing::Values(
        FaultCase{"Clean", {}, CommandResult::Succeeded},
        FaultCase{"LateAnswerThenARefusedLastPage", {"flash:1:1=late:3500", "flash:3:1=nak-checksum"},
                  CommandResult::Succeeded},
        FaultCase{"LateFirstPageThenARefusedPage", {"flash:0:1=late:3500", "flash:2:1=nak-checksum"},
                  CommandResult::Succeeded},
        FaultCase{"LateLastPageAnswerBeforeTheNextRegion", {"flash:3:1=late:3500", "eeprom:0:1=nak-checksum"},
                  CommandResult::Succeeded},
        FaultCase{"ShortAndDamagedAnswers", {"flash:1:1=short:4", "flash:2:1=damaged:check", "eeprom:1:1=unknown:0x7A"},
                  CommandResult::Succeeded},
        FaultCase{"FourFailedAnswersForOnePage", {"flash:2:1-4=nak-checksum"}, CommandResult::Succeeded},
        FaultCase{"FiveFailedAnswersForOnePage", {"flash:2:*=nak-checksum"}, CommandResult::DeviceFailed},
        FaultCase{"RefusedPageNumber", {"eeprom:1:1=nak-page"}, CommandResult::DeviceFailed},
        FaultCase{"SilentDevice", {"flash:0:*=no-answer"}, CommandResult::DeviceFailed},
        // The last flash page's resend is answered 100 ms after it was
        // written off (2 x 3011 ms), in the EEPROM region, whose own answers
        // come late, the last one a refusal: the write-off must carry from
        // one region to the next, or the upgrade ends completed with the last
        // EEPROM page refused.
        FaultCase{"WriteOffOfTheLastPageCarriesIntoTheNextRegion",
                  {"flash:3:1=delayed:3500", "flash:3:2=delayed:6122", "eeprom:0:1=delayed:1000",
                   "eeprom:1:1=delayed:3500:0x42"},
                  CommandResult::DeviceFailed}),
    [](const auto& info) { return info.param.Name; });

// The device is given time to take the restart request in before the port
// closes: exactly 500 ms from the moment the frame was handed to the port, on
// every path that sends it.
class RestartWatch final : public SerialPlatform {
 public:
  // Owns the wrapped port and passes calls on to it, noting two times on the way. The clock is
  // only referred to and must outlive this object.
  RestartWatch(std::unique_ptr<SerialPlatform> port, TickClock& clock) : port_(std::move(port)), clock_(clock) {}

  // Stays empty until a restart frame has gone out whole. If one were sent again, the later time
  // would stand.
  std::optional<std::uint32_t> RestartWrittenAt;
  std::optional<std::uint32_t> ClosedAt;

  bool IsDevicePathName(std::string_view name) const override { return port_->IsDevicePathName(name); }
  bool Open(const std::string& name) override { return port_->Open(name); }
  bool Close() override {
    // The time is taken only while the port is open, so a repeated Close cannot overwrite the real
    // closing time. It has to be asked before the call is passed on, which ends the open state.
    if (port_->IsOpen()) ClosedAt = clock_.GetTickCount();
    return port_->Close();
  }
  bool IsOpen() const override { return port_->IsOpen(); }
  bool GetState(TDcb& state) override { return port_->GetState(state); }
  bool SetState(const TDcb& state) override { return port_->SetState(state); }
  bool SetTimeouts(const TCommTimeouts& t) override { return port_->SetTimeouts(t); }
  bool SetupQueues(std::uint32_t in, std::uint32_t out) override { return port_->SetupQueues(in, out); }
  bool GetStatus(TComStat& status) override { return port_->GetStatus(status); }
  bool Read(void* buffer, std::uint32_t count, std::uint32_t& n) override { return port_->Read(buffer, count, n); }
  bool Write(const void* buffer, std::uint32_t count, std::uint32_t& n) override {
    // The write goes first and the clock is read after it, so the 500 ms are counted from when the
    // port had taken the frame, without the time the write itself took.
    const bool ok = port_->Write(buffer, count, n);
    static constexpr std::uint8_t kRestart[] = {0xFF, 0x44, 0x00, 0x00, 0x00, 0x00, 0x44};
    // All seven bytes must have been accepted and match. Comparing the length first keeps
    // std::equal within the frame and leaves out page writes and partial writes.
    if (ok && n == sizeof kRestart && std::equal(kRestart, kRestart + n, static_cast<const std::uint8_t*>(buffer)))
      RestartWrittenAt = clock_.GetTickCount();
    return ok;
  }
  void WaitForInput(std::uint32_t maxMs) override { port_->WaitForInput(maxMs); }
  const SerialError& LastError() const override { return port_->LastError(); }

 private:
  std::unique_ptr<SerialPlatform> port_;
  TickClock& clock_;
};

struct RestartCase {
  std::string Name;
  // False selects the timed mode, in which the tool does not wait for answers to its pages.
  bool WithConfirmation;
  std::vector<const char*> Faults;
  CommandResult Result;
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.Name; }

class RestartSettleTest : public ::testing::TestWithParam<RestartCase> {};

TEST_P(RestartSettleTest, PortClosesExactly500MsAfterTheRestartFrame) {
  const RestartCase& c = GetParam();
  // The sizes give two pages in every region, the second one partly filled: 200 bytes at 128, 20
  // at 16 and 300 at 256. The fault rbf:1:1 thus hits the last page of the last region.
  FirmwarePackage package = Package(Pattern(200, 1), Pattern(20, 2), 128, 16);
  package.Regions[2] = RegionBuffer(Pattern(300, 3));
  devsim::DeviceOptions options;
  for (const char* f : c.Faults) options.Faults.push_back(devsim::ParseFault(f));
  options.PageSize[blcCmdWriteFlashRbf] = 256;
  if (!c.WithConfirmation) {
    options.TimedAdapter = true;
    package.Header.DeviceID = 0;  // timed mode reads no version
  }
  test::ModelDevice device(options);
  test::RecordingHost host;
  auto watch = std::make_unique<RestartWatch>(device.ToolPlatform(), device);
  // The reference is taken before the pointer is moved. Moving it hands over ownership but leaves
  // the object where it is, so the reference holds as long as the port lives.
  RestartWatch& watched = *watch;
  TCOMSocket port(std::move(watch));
  port.Clock = &device;
  CommandContext ctx{host, port, device};

  EXPECT_EQ(UpgradeDevice(ctx, package, c.WithConfirmation), c.Result);
  ASSERT_TRUE(watched.RestartWrittenAt.has_value());
  ASSERT_TRUE(watched.ClosedAt.has_value());
  // Equality can be exact because both times come from the device's clock. The unsigned difference
  // stays right even if the tick count wraps between them.
  EXPECT_EQ(*watched.ClosedAt - *watched.RestartWrittenAt, 500u);
  EXPECT_EQ(device.Record().Count(devsim::Outcome::Restart), 1u);
  EXPECT_EQ(host.Lines.back(), "Port disconnected.");
}

// A page refused in the third region still leads to a restart, although the result is
// DeviceFailed; a refusal in the EEPROM region, tested above, ends without one. That makes it a
// separate path on which the wait has to be kept.
INSTANTIATE_TEST_SUITE_P(
    EveryPathThatRestarts, RestartSettleTest,
    ::testing::Values(RestartCase{"WorkedUpgrade", true, {}, CommandResult::Succeeded},
                      RestartCase{"RefusedFlashRbfPage", true, {"rbf:1:1=nak-page"}, CommandResult::DeviceFailed},
                      RestartCase{"TimedMode", false, {}, CommandResult::Succeeded}),
    [](const auto& info) { return info.param.Name; });

}  // namespace
}  // namespace vireo
