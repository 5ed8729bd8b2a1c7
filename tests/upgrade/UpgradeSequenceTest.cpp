/*
 * These tests run the upgrade command against a simulated device and check the log it writes, the
 * result it returns, the state of the port and the requests the device recorded. A test starts the
 * device where one is needed, queues a dialog answer in the host and runs the command, which reads
 * the package and then talks to the device through the port. The host, port, clock and simulator
 * are shared through the fixture, so settings made on them before a run shape that run. The
 * device's record is taken by stopping it, which therefore comes after the command has returned.
 * Parameterised cases cover refusals, speeds and line timing; the later tests cover lost ports,
 * exceptions and the file dialog.
 */
#include <gtest/gtest.h>

#include "support/DeviceFixture.h"
#include "support/PackageBuilder.h"
#include "support/TempDir.h"
#include "upgrade/UpgradeCommand.h"

namespace vireo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// The 45 bytes are the size of the example package, so this list fits that package and not the
// ones built by PackageFor.
const Lines kPackageStageLines = {"Reading file...",       "The file size was read: 45 bytes.",
                                  "DeviceID: 5 (05).",     "Flash page size: 128.",
                                  "EEPROM page size: 16.", "FlashRbf page size: 256."};

// The first list is taken by value, so the shared constant passed in stays as it is while the copy
// grows.
Lines Plus(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The command object lives as long as the test, so a second run in the same test sees the file
// name remembered from the first.
class UpgradeCommandTest : public test::DeviceFixture {
 protected:
  // Runs the command with the dialog answered with a package file.
  CommandResult Upgrade(const Bytes& package) {
    // One answer is queued for each run. The package goes through a real file, so the reading
    // stage is exercised too.
    host_.DialogAnswers.push_back(dir_.Write("package.fw", package));
    return command_.Run(ctx_);
  }
  // The lines after the package stage's.
  Lines DeviceStageLines() const {
    // If the device stage was never reached, find returns the end and the result is an empty list,
    // which makes a comparison fail cleanly.
    const auto it = std::find(host_.Lines.begin(), host_.Lines.end(), "Connecting....");
    return Lines(it, host_.Lines.end());
  }

  test::TempDir dir_;
  UpgradeCommand command_;
};

TEST_F(UpgradeCommandTest, WorkedTranscriptLineByLineAndByteByByte) {
  StartDevice();
  EXPECT_EQ(Upgrade(test::ExamplePackage()), CommandResult::Succeeded);
  const std::string port = "Port: " + sim_->SlavePath();
  EXPECT_EQ(host_.Lines,
            Plus(kPackageStageLines,
                 {"Connecting....",
                  "Connected.",
                  port,
                  "Baudrate: 9600",
                  "Reading protocol version...",
                  "Protokol version: 5.",
                  "Switching to 115200...",
                  "Connected.",
                  port,
                  "Baudrate: 115200",
                  "Flash sending...",
                  "   The size of the data to be transmitted.: 8.",
                  "   Number of pages to send: 1.",
                  "   Sending page: 1/1...",
                  "      Wwaiting for confirmation...",
                  "   Page sent successfully.",
                  "Flash sending is completed successfully...",
                  "Eeprom sending...",
                  "   The size of the data to be transmitted.: 8.",
                  "   Number of pages to send: 1.",
                  "   Sending page: 1/1...",
                  "      Wwaiting for confirmation...",
                  "   Page sent successfully.",
                  "Eeprom sending is completed successfully...",
                  "Flash_rbf sending...",
                  "   The size of the data to be transmitted.: 0.",
                  "   Number of pages to send: 0.",
                  "Device restart ...",
                  "Upgrade completed.",
                  "Port disconnected."}));
  EXPECT_FALSE(port_.IsOpen());

  // Waiting for the restart before stopping the device lets the last request arrive, so that it is
  // in the record.
  ASSERT_TRUE(sim_->WaitForRestart(std::chrono::seconds(5)));
  const devsim::Record record = StopDevice();
  // The four requests are version, one flash page, one EEPROM page and restart; the FlashRbf
  // region has 0 bytes and adds none. This has to be an ASSERT because the lines below index the
  // record.
  ASSERT_EQ(record.Requests.size(), 4u);
  // The last byte of a frame is the low byte of the sum of the bytes between 0xFF and it. Here
  // that is 0x45 alone.
  EXPECT_EQ(record.Requests[0].Frame, (Bytes{0xFF, 0x45, 0x00, 0x00, 0x00, 0x00, 0x45}));
  EXPECT_EQ(record.Requests[0].Speed, 9600u);
  // The bytes 0x03 0xE2 are the sum of the page data: 0x0C + 0x94 + 0x34 + 0x00 + 0x11 + 3 * 0xFF
  // = 994 = 0x03E2. The frame's own sum is 0x40 + 0x03 + 0xE2 = 0x125, of which 0x25 is sent.
  EXPECT_EQ(record.Requests[1].Frame, (Bytes{0xFF, 0x40, 0x00, 0x00, 0x03, 0xE2, 0x25}));
  Bytes flash = {0x0C, 0x94, 0x34, 0x00, 0x11, 0xFF, 0xFF, 0xFF};
  // A short page is filled with zeros up to the 128-byte flash page size, which leaves the data
  // sum unchanged.
  flash.resize(128, 0x00);
  EXPECT_EQ(record.Requests[1].Data, flash);
  EXPECT_EQ(record.Requests[1].Speed, 115200u);
  // The data 1 to 8 adds up to 36 = 0x24, and 0x80 + 0x24 gives the closing 0xA4. The 8 bytes are
  // padded to the 16-byte EEPROM page.
  EXPECT_EQ(record.Requests[2].Frame, (Bytes{0xFF, 0x80, 0x00, 0x00, 0x00, 0x24, 0xA4}));
  EXPECT_EQ(record.Requests[2].Data, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(record.Requests[3].Frame, (Bytes{0xFF, 0x44, 0x00, 0x00, 0x00, 0x00, 0x44}));
  EXPECT_EQ(record.Requests[3].Speed, 115200u);
}

struct SequenceCase {
  std::string Name;
  Bytes Package;
  // False selects timed mode, in which no version is requested and no answers are awaited.
  bool Confirmed;
  // Kept as text, as the host supplies it, so that a value that is not a number can be tried.
  std::string Speed;
  std::uint8_t DeviceVersion;
  std::vector<const char*> Faults;
  CommandResult Result;
  Lines ExpectedTail;  // the last lines of the log
  // Independent of Result: a refused FlashRbf page fails the command and the restart is still
  // sent.
  bool RestartSent;
};

// The sizes give 200 / 128 = two flash pages, one EEPROM page for 8 bytes in 16, and 300 / 256 =
// two FlashRbf pages, so a fault can be placed on a page after the first.
Bytes PackageFor(std::uint8_t deviceId) {
  return test::PackageBuilder()
      .Header(deviceId, 128, 16, 256)
      .Region(0x01, Bytes(200, 0x11))
      .Region(0x02, Bytes(8, 0x22))
      .Region(0x03, Bytes(300, 0x33))
      .Trailer()
      .Build();
}

// A version is accepted when it equals the package's device ID: 5 against 5 passes, 3 against 5
// does not, and the refusal comes after the switch to 115200. Timed mode reads no version and
// behaves as if it were 0, so ID 0 passes and ID 5 is refused. A page number error ends the region
// at once, while a checksum error is retried up to the fifth attempt.
std::vector<SequenceCase> SequenceCases() {
  // A damaged, a wrong and a short version answer all end with the same lines, before any switch
  // to 115200.
  const Lines notRead = {"Reading protocol version...", "The protocol version has not been read..",
                         "Port disconnected."};
  // An empty string in a tail marks the place of the port line, whose path is known only once the
  // device has started.
  return {
      {"DamagedVersionAnswer", PackageFor(5), true, "9600", 5, {"version:*:*=damaged"}, CommandResult::DeviceFailed,
       notRead, false},
      {"AcknowledgementInsteadOfVersion", PackageFor(5), true, "9600", 5, {"version:*:*=unknown:0x41"},
       CommandResult::DeviceFailed, notRead, false},
      {"ShortVersionAnswer", PackageFor(5), true, "9600", 5, {"version:*:*=short:6"}, CommandResult::DeviceFailed,
       notRead, false},
      {"IncompatibleVersion", PackageFor(5), true, "9600", 3, {}, CommandResult::DeviceFailed,
       {"Protokol version: 3.", "Switching to 115200...", "Connected.", "", "Baudrate: 115200",
        "Incompatible version of the protocol..", "Port disconnected."},
       false},
      {"TimedModeSendsDeviceIdZero", PackageFor(0), false, "9600", 5, {}, CommandResult::Succeeded,
       {"Flash_rbf sending...", "   The size of the data to be transmitted.: 304.", "   Number of pages to send: 2.",
        "   Sending page: 1/2...", "   Page sent successfully.", "   Sending page: 2/2...",
        "   Page sent successfully.", "Device restart ...", "Upgrade completed.", "Port disconnected."},
       true},
      {"TimedModeRefusesDeviceIdFive", PackageFor(5), false, "9600", 5, {}, CommandResult::DeviceFailed,
       {"Baudrate: 9600", "Switching to 115200...", "Connected.", "", "Baudrate: 115200",
        "Incompatible version of the protocol..", "Port disconnected."},
       false},
      {"RefusedFlashRbfPageStillRestarts", PackageFor(5), true, "9600", 5, {"rbf:0:1=nak-page"},
       CommandResult::DeviceFailed,
       {"      Page number error.", "Flash_rbf sending error.", "Device restart ...", "Upgrade completed.",
        "Port disconnected."},
       true},
      {"RefusedFlashPageEndsWithoutRestart", PackageFor(5), true, "9600", 5, {"flash:1:1=nak-page"},
       CommandResult::DeviceFailed, {"      Page number error.", "Flash sending error.", "Port disconnected."}, false},
      {"FailedEepromEndsWithoutRestart", PackageFor(5), true, "9600", 5, {"eeprom:0:*=nak-checksum"},
       CommandResult::DeviceFailed,
       {"      Page checksum error. - próba 5/5.", "Eeprom sending error.", "Port disconnected."}, false},
      {"StartAt115200", PackageFor(5), true, "115200", 5, {}, CommandResult::Succeeded,
       {"Device restart ...", "Upgrade completed.", "Port disconnected."}, true},
      {"SpeedThatIsNotANumberMeans9600", PackageFor(5), true, "fast", 5, {}, CommandResult::Succeeded,
       {"Upgrade completed.", "Port disconnected."}, true},
  };
}

class UpgradeSequenceTest : public UpgradeCommandTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(UpgradeSequenceTest, EndsAsTheDeviceAnswers) {
  const SequenceCase& c = GetParam();
  devsim::SimulatorOptions options;
  options.ProtocolVersion = c.DeviceVersion;
  for (const char* f : c.Faults) options.Faults.push_back(devsim::ParseFault(f));
  StartDevice(options);
  host_.Confirmed = c.Confirmed;
  host_.Speed = c.Speed;

  EXPECT_EQ(Upgrade(c.Package), c.Result);
  Lines expected = c.ExpectedTail;
  for (std::string& line : expected) {
    // The cases are built before any device runs, so the path is filled in here.
    if (line.empty()) line = "Port: " + sim_->SlavePath();
  }
  // Without this stop, a log shorter than the tail would make the iterator below point before its
  // beginning.
  ASSERT_GE(host_.Lines.size(), expected.size());
  EXPECT_EQ(Lines(host_.Lines.end() - static_cast<long>(expected.size()), host_.Lines.end()), expected);
  EXPECT_FALSE(port_.IsOpen());

  // Timed mode reads nothing back: the device may still be taking the last bytes.
  if (c.RestartSent) {
    EXPECT_TRUE(sim_->WaitForRestart(std::chrono::seconds(5)));
  }
  const devsim::Record record = StopDevice();
  // The count is checked in both directions, so a restart sent after a flash or EEPROM failure
  // fails the test as well.
  EXPECT_EQ(record.Count(devsim::Outcome::Restart), c.RestartSent ? 1u : 0u);
  if (c.Confirmed) {
    ASSERT_FALSE(record.Requests.empty());
    // Any text other than "115200" in these cases, "fast" included, has to lead to a first request
    // at 9600.
    const std::uint32_t first = c.Speed == "115200" ? 115200u : 9600u;
    EXPECT_EQ(record.Requests[0].Speed, first);
  } else {
    EXPECT_EQ(record.Count(devsim::Outcome::Version), 0u);
  }
  // In confirmed mode request 0 is the version request at the starting speed, checked above, so
  // the loop begins after it. Timed mode has no such request, and from its first one on everything
  // must go at 115200.
  for (std::size_t i = c.Confirmed ? 1 : 0; i < record.Requests.size(); ++i) {
    EXPECT_EQ(record.Requests[i].Speed, 115200u) << "request " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, UpgradeSequenceTest, ::testing::ValuesIn(SequenceCases()),
                         [](const auto& info) { return info.param.Name; });

TEST_F(UpgradeCommandTest, NoDeviceOnTheLineTimesOutAfterThreeSeconds) {
  devsim::SimulatorOptions options;
  options.TimedAdapter = true;  // answers nothing
  StartDevice(options);
  // The time is measured on the fixture's clock around the whole command, so the exact 3000 also
  // shows that no other step lets time pass on that clock.
  const std::uint32_t before = clock_.GetTickCount();
  EXPECT_EQ(Upgrade(PackageFor(5)), CommandResult::DeviceFailed);
  EXPECT_EQ(Lines(host_.Lines.end() - 3, host_.Lines.end()),
            (Lines{"Reading protocol version...", "The protocol version has not been read..", "Port disconnected."}));
  EXPECT_EQ(clock_.GetTickCount() - before, 3000u);
}

// On a port that the system gives as a line, the version answer at 9600 baud
// shows whether it keeps line time: 14 bytes take 14.6 ms on the line, and a
// port that passes them on at once shows that it does not. The check is off
// then before the first page; each run learns it again.
struct VersionAnswerCase {
  std::string Name;
  bool Paced;  // the device answers at the line's pace
  std::string Speed;
  // Auto lets the command drop the check when the port proves too fast; On keeps it, whatever the
  // version answer shows.
  LineTimeCheck Setting;
  bool NotedBeforeTheFirstPage;
  CommandResult Result;
};

class VersionAnswerLineTimeTest : public UpgradeCommandTest, public ::testing::WithParamInterface<VersionAnswerCase> {};

TEST_P(VersionAnswerLineTimeTest, ShowsAFastPortBeforeTheFirstPage) {
  const VersionAnswerCase& c = GetParam();
  devsim::SimulatorOptions options;
  options.EmulateLineTime = c.Paced;
  StartDevice(options);
  // Set once, outside the loop. A note in run 2 as well as in run 1 therefore shows that the first
  // run's finding was not carried over.
  port_.LineTimeKept = true;
  port_.LineTimeCheckSetting = c.Setting;
  host_.Speed = c.Speed;
  for (int run = 1; run <= 2; ++run) {
    if (run == 2) {
      // A fresh device (the first was restarted) on the same port object.
      sim_->Stop();
      StartDevice(options);
    }
    // Without clearing, the note from run 1 would be found again and would hide its absence in run
    // 2.
    host_.Trace.clear();
    EXPECT_EQ(Upgrade(test::ExamplePackage()), c.Result) << "run " << run;
    const auto note = std::find_if(host_.Trace.begin(), host_.Trace.end(), [](const std::string& step) {
      return step.find("does not keep line time") != std::string::npos;
    });
    const auto firstPage = std::find(host_.Trace.begin(), host_.Trace.end(), "Write FirmwareWrite CMD ok");
    // If no page was written, firstPage is the end of the trace, and a note anywhere counts as
    // being before it.
    EXPECT_EQ(note != host_.Trace.end() && note < firstPage, c.NotedBeforeTheFirstPage) << "run " << run;
    // The second run is meant for a device that was restarted by a successful upgrade, so the
    // failing case is run once.
    if (c.Result != CommandResult::Succeeded) break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ports, VersionAnswerLineTimeTest,
    ::testing::Values(VersionAnswerCase{"FastPortAt9600", false, "9600", LineTimeCheck::Auto, true,
                                        CommandResult::Succeeded},
                      VersionAnswerCase{"PacedLineAt9600", true, "9600", LineTimeCheck::Auto, false,
                                        CommandResult::Succeeded},
                      // Forced on, the fast port's first page answer is refused.
                      VersionAnswerCase{"FastPortWithTheCheckForcedOn", false, "9600", LineTimeCheck::On, false,
                                        CommandResult::DeviceFailed}),
    [](const auto& info) { return info.param.Name; });

struct PortNameCase {
  std::string Name;
  std::string Port;
};

class UpgradePortNameTest : public UpgradeCommandTest, public ::testing::WithParamInterface<PortNameCase> {};

// No device is started. The package is valid, so the command gets as far as opening the port, and
// the disconnect line is logged although the opening failed.
TEST_P(UpgradePortNameTest, PortThatCannotBeOpened) {
  host_.Port = GetParam().Port;
  EXPECT_EQ(Upgrade(PackageFor(5)), CommandResult::DeviceFailed);
  EXPECT_EQ(DeviceStageLines(), (Lines{"Connecting....", "Error opening port.", "Port disconnected."}));
}

INSTANTIATE_TEST_SUITE_P(Names, UpgradePortNameTest,
                         ::testing::Values(PortNameCase{"NoSuchDevice", "COM299"}, PortNameCase{"LowerCase", "com3"},
                                           PortNameCase{"NoPrefix", "3"}, PortNameCase{"Empty", ""},
                                           PortNameCase{"MissingPath", "/dev/nonexistent-vireo-port"}),
                         [](const auto& info) { return info.param.Name; });

// The port text names the device at the first connection and a missing one at
// the second, as when the adapter is pulled out during the version exchange.
class VanishingPortHost : public test::RecordingHost {
 public:
  // This relies on the command asking for the port text once per connection: call 1 gives the real
  // path, call 2 and later ones the missing path.
  std::string PortText() override { return ++calls_ == 1 ? Port : "/dev/nonexistent-vireo-port"; }

 private:
  int calls_ = 0;
};

TEST_F(UpgradeCommandTest, FailingSecondConnectionEndsTheStage) {
  StartDevice();
  VanishingPortHost host;
  host.Port = sim_->SlavePath();
  host.DialogAnswers.push_back(dir_.Write("package.fw", PackageFor(5)));
  // The context pairs the test's own host with the fixture's port and clock, so port_ still shows
  // whether the command closed what it opened.
  CommandContext ctx{host, port_, clock_};
  EXPECT_EQ(command_.Run(ctx), CommandResult::DeviceFailed);
  // The first connection worked, as the version line shows; the failure falls between the switch
  // to 115200 and the second "Connected." line.
  EXPECT_EQ(Lines(host.Lines.end() - 4, host.Lines.end()),
            (Lines{"Protokol version: 5.", "Switching to 115200...", "Error opening port.", "Port disconnected."}));
  EXPECT_FALSE(port_.IsOpen());
}

// A log that fails once, on one line, as when memory runs out while a line is added.
class FailingLogHost : public test::RecordingHost {
 public:
  std::string FailOn;
  void AppendLog(const std::string& line) override {
    if (line == FailOn) {
      // Cleared before the throw, so the same line passes when the second run logs it. The line
      // that fails is not recorded.
      FailOn.clear();
      throw std::bad_alloc();
    }
    RecordingHost::AppendLog(line);
  }
};

TEST_F(UpgradeCommandTest, ExceptionWithThePortOpenClosesItForTheNextCommand) {
  StartDevice();
  FailingLogHost host;
  host.Port = sim_->SlavePath();
  // In the worked transcript this line follows the switch to 115200 and precedes the first page,
  // so the exception strikes while the port is open.
  host.FailOn = "Flash sending...";
  host.DialogAnswers.push_back(dir_.Write("package.fw", PackageFor(5)));
  CommandContext ctx{host, port_, clock_};
  // An exception in the device stage is also reported as FileError, not as DeviceFailed.
  EXPECT_EQ(command_.Run(ctx), CommandResult::FileError);
  EXPECT_EQ(host.Lines.back(), "Error: [Out of memory].");
  EXPECT_FALSE(port_.IsOpen());

  // The name was remembered although the first run failed. The second run uses the same port
  // object, so it would suffer if the port had been left open.
  host.DialogAnswers.push_back(command_.LastFirmwareFileName);
  EXPECT_EQ(command_.Run(ctx), CommandResult::Succeeded);
}

TEST_F(UpgradeCommandTest, CancelledDialogLogsNothing) {
  // An old name is set first, to show that cancelling neither clears nor replaces it.
  command_.LastFirmwareFileName = "/srv/fw/old.fw";
  host_.DialogAnswers.push_back(std::nullopt);
  EXPECT_EQ(command_.Run(ctx_), CommandResult::Cancelled);
  EXPECT_TRUE(host_.Lines.empty());
  EXPECT_EQ(command_.LastFirmwareFileName, "/srv/fw/old.fw");
}

TEST_F(UpgradeCommandTest, DialogStartsWithTheFileChosenLastTime) {
  const std::string path = dir_.Path() + "/missing.fw";
  host_.DialogAnswers.push_back(path);
  EXPECT_EQ(command_.Run(ctx_), CommandResult::FileError);
  // The file does not exist, yet its path is remembered, which the second dialog below depends on.
  EXPECT_EQ(host_.Lines, (Lines{"Reading file...", "Error: [Cannot open file " + path + "]."}));
  host_.DialogAnswers.push_back(std::nullopt);
  // This run is cancelled; it serves to record what the dialog is offered.
  command_.Run(ctx_);
  ASSERT_EQ(host_.Dialogs.size(), 2u);
  EXPECT_EQ(host_.Dialogs[0].Title, "Open firmware");
  EXPECT_EQ(host_.Dialogs[0].Filter, "Firmware files *.fw|*.fw|All files|*.*");
  EXPECT_EQ(host_.Dialogs[0].DefaultExt, ".fw");
  EXPECT_EQ(host_.Dialogs[0].InitialDir, "");
  EXPECT_EQ(host_.Dialogs[0].FileName, "");
  // The starting directory is the remembered path up to and including its last slash, while the
  // file name is the whole path.
  EXPECT_EQ(host_.Dialogs[1].InitialDir, dir_.Path() + "/");
  EXPECT_EQ(host_.Dialogs[1].FileName, path);
}

TEST_F(UpgradeCommandTest, PackageErrorNeverReachesTheDevice) {
  // The device is running, so the empty record at the end means that nothing was sent to it, not
  // that nobody was listening.
  StartDevice();
  EXPECT_EQ(Upgrade(test::PackageBuilder().Region(0x01, Bytes(8, 1)).Trailer().Build()), CommandResult::FileError);
  EXPECT_EQ(host_.Lines.back(), "Firmware error: no header.");
  EXPECT_TRUE(StopDevice().Requests.empty());
}

}  // namespace
}  // namespace vireo
