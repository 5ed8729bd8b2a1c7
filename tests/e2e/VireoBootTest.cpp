// vireo-boot as a production line runs it: the real program as a
// subprocess, its stdout, stderr and exit status, against the simulated
// device on a pseudo-terminal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <thread>

#include "devsim/FaultPlan.h"
#include "devsim/Record.h"
#include "devsim/Simulator.h"
#include "serial/PortLock.h"
#include "serial/Tcomsocket.h"
#include "support/ChildProcess.h"
#include "support/PackageBuilder.h"
#include "support/PtyPair.h"
#include "support/RunProgram.h"
#include "e2e/VireoBootProgram.h"
#include "support/TempDir.h"

namespace vireo {
namespace {

using test::Bytes;
using test::PackageBuilder;
using Lines = std::vector<std::string>;

using test::VireoBoot;

const std::string kExample = VIREO_SOURCE_DIR "/samples/example.fw";
const Lines kExampleLines = {"Reading file...",   "The file size was read: 45 bytes.",
                             "DeviceID: 5 (05).", "Flash page size: 128.",
                             "EEPROM page size: 16.", "FlashRbf page size: 256."};

Lines Plus(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(VireoBootInspect, WorkedExamplePrintsItsSixLinesAndExitsZero) {
  const test::ProgramRun run = VireoBoot({"inspect", kExample});
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(test::LinesOf(run.Out), kExampleLines);
}

struct InspectErrorCase {
  std::string Name;
  Bytes File;  // empty with Missing: no file at all
  bool Missing;
  std::string LastLine;  // "%s" stands for the file's path
};

class VireoBootInspectErrorTest : public ::testing::TestWithParam<InspectErrorCase> {};

TEST_P(VireoBootInspectErrorTest, PrintsTheErrorLineAndExitsThree) {
  const InspectErrorCase& c = GetParam();
  test::TempDir dir;
  const std::string path = c.Missing ? dir.Path() + "/none.fw" : dir.Write("package.fw", c.File);
  const test::ProgramRun run = VireoBoot({"inspect", path});
  EXPECT_EQ(run.Status, 3);
  std::string last = c.LastLine;
  if (const auto at = last.find("%s"); at != std::string::npos) last.replace(at, 2, path);
  ASSERT_FALSE(test::LinesOf(run.Out).empty());
  EXPECT_EQ(test::LinesOf(run.Out).back(), last);
}

Bytes ExampleWithLastByte(std::uint8_t b) {
  Bytes e = test::ExamplePackage();
  e.back() = b;
  return e;
}

INSTANTIATE_TEST_SUITE_P(
    ErrorRows, VireoBootInspectErrorTest,
    ::testing::Values(
        InspectErrorCase{"FlashLengthZero", PackageBuilder().Region(0x01, {}).Build(), false, "Firmware error: flash error."},
        InspectErrorCase{"EepromLengthZero", PackageBuilder().Region(0x02, {}).Build(), false, "Firmware error: eeprom error."},
        InspectErrorCase{"FlashRbfLengthZero", PackageBuilder().Region(0x03, {}).Build(), false, "Firmware error: Eeprom error."},
        InspectErrorCase{"CrcMismatch", ExampleWithLastByte(0xB9), false, "Firmware error: crc32 0xB9F099FD / 0xB8F099FD."},
        InspectErrorCase{"TrailerCutShort", {0xFF, 0x01}, false, "Firmware error: crc32 0x00000001 / 0x00000000."},
        InspectErrorCase{"UnknownType", {0x04}, false, "Firmware error: unknown header 04."},
        InspectErrorCase{"FileMissing", {}, true, "Error: [Cannot open file %s]."},
        InspectErrorCase{"RegionPastTheEnd", {0x01, 0x10, 0, 0, 0, 1, 2}, false, "Error: [Stream read error]."},
        InspectErrorCase{"NoHeader", {}, false, "Firmware error: no header."},
        InspectErrorCase{"HeaderCutShort", {0x00, 0x05}, false, "Firmware error: header cut short."},
        InspectErrorCase{"PageSizeZero", PackageBuilder().Header(5, 128, 0, 256).Build(), false,
                         "Firmware error: eeprom page size is 0."}),
    [](const auto& info) { return info.param.Name; });

struct UsageCase {
  std::string Name;
  std::vector<std::string> Args;
};

class VireoBootUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(VireoBootUsageTest, WrongCommandLineExitsTwoAndSaysWhy) {
  const test::ProgramRun run = VireoBoot(GetParam().Args);
  EXPECT_EQ(run.Status, 2);
  EXPECT_TRUE(run.Out.empty()) << run.Out;
  EXPECT_FALSE(run.Err.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Usage, VireoBootUsageTest,
    ::testing::Values(UsageCase{"NoCommand", {}}, UsageCase{"UnknownCommand", {"flash"}},
                      UsageCase{"InspectWithoutFile", {"inspect"}},
                      UsageCase{"UpgradeWithoutPort", {"upgrade", kExample}},
                      UsageCase{"UnknownProgrammer", {"upgrade", kExample, "--port", "COM1", "--programmer", "usb"}},
                      UsageCase{"UnknownOption", {"upgrade", kExample, "--port", "COM1", "--baud", "9600"}},
                      UsageCase{"ExtraArgument", {"inspect", kExample, "second.fw"}},
                      UsageCase{"UnknownLineTimeCheck",
                                {"upgrade", kExample, "--port", "COM1", "--line-time-check", "sometimes"}},
                      UsageCase{"FontsUnknownLineTimeCheck",
                                {"fonts", "sheet.bmp", "--port", "COM1", "--line-time-check", "yes"}}),
    [](const auto& info) { return info.param.Name; });

TEST(VireoBootHelp, ExplainsEveryCommand) {
  const test::ProgramRun run = VireoBoot({"--help-all"});
  EXPECT_EQ(run.Status, 0);
  for (const char* word :
       {"inspect", "upgrade", "--port", "--speed", "--programmer", "--trace", "--quiet", "--line-time-check"}) {
    EXPECT_NE(run.Out.find(word), std::string::npos) << word;
  }
}

class VireoBootUpgradeTest : public ::testing::Test {
 protected:
  void StartDevice(devsim::SimulatorOptions options = {}) {
    sim_ = std::make_unique<devsim::Simulator>(std::move(options));
    sim_->Start();
  }
  ~VireoBootUpgradeTest() override {
    if (sim_) sim_->Stop();
  }
  std::unique_ptr<devsim::Simulator> sim_;
};

TEST_F(VireoBootUpgradeTest, WorkedTranscriptAndExitZero) {
  StartDevice();
  const test::ProgramRun run = VireoBoot({"upgrade", kExample, "--port", sim_->SlavePath()});
  EXPECT_EQ(run.Status, 0) << run.Err;
  const std::string port = "Port: " + sim_->SlavePath();
  EXPECT_EQ(test::LinesOf(run.Out),
            Plus(kExampleLines,
                 {"Connecting....", "Connected.", port, "Baudrate: 9600", "Reading protocol version...",
                  "Protokol version: 5.", "Switching to 115200...", "Connected.", port, "Baudrate: 115200",
                  "Flash sending...", "   The size of the data to be transmitted.: 8.",
                  "   Number of pages to send: 1.", "   Sending page: 1/1...", "      Wwaiting for confirmation...",
                  "   Page sent successfully.", "Flash sending is completed successfully...", "Eeprom sending...",
                  "   The size of the data to be transmitted.: 8.", "   Number of pages to send: 1.",
                  "   Sending page: 1/1...", "      Wwaiting for confirmation...", "   Page sent successfully.",
                  "Eeprom sending is completed successfully...", "Flash_rbf sending...",
                  "   The size of the data to be transmitted.: 0.", "   Number of pages to send: 0.",
                  "Device restart ...", "Upgrade completed.", "Port disconnected."}));
  // Not a terminal: no progress bar; no --trace: no trace.
  EXPECT_TRUE(run.Err.empty()) << run.Err;
  ASSERT_TRUE(sim_->WaitForRestart(std::chrono::seconds(5)));
}

TEST_F(VireoBootUpgradeTest, RefusedFlashRbfRegionExitsOneAfterTheRestart) {
  devsim::SimulatorOptions options;
  options.Faults.push_back(devsim::ParseFault("rbf:*:*=nak-page"));
  StartDevice(options);
  test::TempDir dir;
  const std::string path =
      dir.Write("rbf.fw", PackageBuilder().Header(5, 128, 16, 256).Region(0x03, Bytes(10, 7)).Trailer().Build());
  const test::ProgramRun run = VireoBoot({"upgrade", path, "--port", sim_->SlavePath()});
  EXPECT_EQ(run.Status, 1);
  const Lines lines = test::LinesOf(run.Out);
  EXPECT_EQ(Lines(lines.end() - 4, lines.end()),
            (Lines{"Flash_rbf sending error.", "Device restart ...", "Upgrade completed.", "Port disconnected."}));
  EXPECT_TRUE(sim_->WaitForRestart(std::chrono::seconds(5)));
}

TEST_F(VireoBootUpgradeTest, TimedModeWithTheLira17Programmer) {
  devsim::SimulatorOptions options;
  options.TimedAdapter = true;
  options.PageSize[blcCmdWriteFlash] = 16;
  StartDevice(options);
  test::TempDir dir;
  const std::string path = dir.Write("v0.fw", PackageBuilder().Header(0, 16, 16, 16).Region(0x01, Bytes(40, 1)).Trailer().Build());
  const test::ProgramRun run = VireoBoot({"upgrade", path, "--port", sim_->SlavePath(), "--programmer", "lira17"});
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Out.find("Reading protocol version..."), std::string::npos);
  EXPECT_NE(run.Out.find("Upgrade completed."), std::string::npos);
  ASSERT_TRUE(sim_->WaitForRestart(std::chrono::seconds(5)));
  EXPECT_EQ(sim_->Record().LastRegion(blcCmdWriteFlash)->Pages, 3u);
}

TEST_F(VireoBootUpgradeTest, TraceShowsTheBytesOnTheLine) {
  StartDevice();
  const test::ProgramRun run = VireoBoot({"upgrade", kExample, "--port", sim_->SlavePath(), "--trace"});
  EXPECT_EQ(run.Status, 0);
  EXPECT_NE(run.Err.find(">> 7 bytes: FF 45 00 00 00 00 45"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("<< 7 bytes: FF 45 05 00 00 00 4A"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("Is blcAckVersion: ok"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find(">> 7 bytes: FF 40 00 00 03 E2 25"), std::string::npos) << run.Err;
  // The log on stdout is the same with or without the trace.
  EXPECT_EQ(test::LinesOf(run.Out).size(), kExampleLines.size() + 30);
}

TEST(VireoBootUpgradePort, PortThatCannotBeOpenedExitsOneWithTheReasonOnStderr) {
  const test::ProgramRun run = VireoBoot({"upgrade", kExample, "--port", "/dev/nonexistent-vireo-port"});
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(test::LinesOf(run.Out), Plus(kExampleLines, {"Connecting....", "Error opening port.", "Port disconnected."}));
  EXPECT_NE(run.Err.find("/dev/nonexistent-vireo-port"), std::string::npos) << run.Err;
}

// A name that is not a port name fails the connection like a missing port
// does (exit 1), and stderr names the name that was given.
class VireoBootPortNameTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(VireoBootPortNameTest, RefusedNameIsNamedOnStderrAndExitsOne) {
  const test::ProgramRun run = VireoBoot(GetParam());
  EXPECT_EQ(run.Status, 1);
  EXPECT_NE(run.Out.find("Connecting....\n"), std::string::npos) << run.Out;
  EXPECT_NE(run.Err.find("\"com3\" is not a port name"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("hint: a port name is COM and its number"), std::string::npos) << run.Err;
  EXPECT_EQ(run.Err.find("COM0"), std::string::npos) << run.Err;
}

INSTANTIATE_TEST_SUITE_P(Commands, VireoBootPortNameTest,
                         ::testing::Values(std::vector<std::string>{"upgrade", kExample, "--port", "com3"},
                                           std::vector<std::string>{"fonts", VIREO_SOURCE_DIR "/samples/font-dejavu-mono.bmp",
                                                                    "--port", "com3"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>>& info) { return info.param[0]; });

TEST(VireoBootUpgradePort, PackageErrorExitsThreeWithoutConnecting) {
  test::TempDir dir;
  const std::string path = dir.Write("bad.fw", {0x04});
  const test::ProgramRun run = VireoBoot({"upgrade", path, "--port", "/dev/nonexistent-vireo-port"});
  EXPECT_EQ(run.Status, 3);
  EXPECT_EQ(run.Out.find("Connecting...."), std::string::npos);
}


// ---------------------------------------------------------------------------
// Device loss and interruption: vireo-boot and vireo-devsim as two programs;
// for the signals, the device on a thread of the test that can hold an answer.

const std::string kDemo = VIREO_SOURCE_DIR "/samples/demo-v5.fw";
const std::string kFontSheet = VIREO_SOURCE_DIR "/samples/font-dejavu-mono.bmp";

bool Has(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// vireo-devsim with a record file, and vireo-boot against it.
class VireoBootDeviceTest : public ::testing::Test {
 protected:
  void StartDevice(std::vector<std::string> args) {
    args.insert(args.end(), {"--record", RecordPath(), "--timeout-s", "60"});
    device_ = std::make_unique<test::ChildProcess>(VIREO_DEVSIM_PROGRAM, args, dir_.Path() + "/devsim-err");
    port_ = device_->FirstLine();
    ASSERT_FALSE(port_.empty()) << device_->Err();
  }
  std::unique_ptr<test::ChildProcess> Run(const std::string& command, const std::string& file) {
    return std::make_unique<test::ChildProcess>(VIREO_BOOT, std::vector<std::string>{command, file, "--port", port_},
                                                dir_.Path() + "/boot-err");
  }
  // Ends the device (if it has not ended by itself) and reads what it received.
  devsim::Record DeviceRecord() {
    device_->Signal(SIGTERM);
    EXPECT_EQ(device_->Wait(), 0) << device_->Err();
    return devsim::ReadRecordFile(RecordPath());
  }
  std::string RecordPath() const { return dir_.Path() + "/record.txt"; }

  test::TempDir dir_;
  std::unique_ptr<test::ChildProcess> device_;
  std::string port_;
};

// The adapter is pulled out during the flash region: the run fails within the
// lost answer's time-out, with the hint on stderr, and without burning the CPU
// while it waits on the hung-up port.
TEST_F(VireoBootDeviceTest, VanishingDeviceExitsOneWithAHint) {
  StartDevice({"--fault", "flash:3:1=vanish"});
  auto boot = Run("upgrade", kDemo);
  EXPECT_EQ(boot->Wait(), 1);
  const Lines out = test::LinesOf(boot->Out());
  EXPECT_FALSE(Has(out, "Upgrade completed."));
  ASSERT_GE(out.size(), 6u);
  EXPECT_EQ(Lines(out.end() - 6, out.end()),
            (Lines{"   Sending page: 4/47...", "      Wwaiting for confirmation...",
                   "      Confirmation error - attempt 1/5.", "   Sending page: 4/47...", "Flash sending error.",
                   "Port disconnected."}));
  EXPECT_NE(boot->Err().find("hint: the device went away"), std::string::npos) << boot->Err();
  // A wait of about 3 s; a busy loop would take the whole of it on the CPU.
  EXPECT_LT(boot->CpuTime(), std::chrono::milliseconds(1500));

  // The simulator ended by itself when its pty went away.
  EXPECT_EQ(device_->Wait(), 0) << device_->Err();
  const devsim::Record record = devsim::ReadRecordFile(RecordPath());
  EXPECT_EQ(record.Count(devsim::Outcome::Vanished), 1u);
  EXPECT_EQ(record.Count(devsim::Outcome::Restart), 0u);
}

// A signal while a page is under way: the page is finished (its answer read,
// or its wait run out), nothing more is sent, the port is closed and the run
// ends as interrupted.
//
// The signals go out only when the run is provably at the step the case
// means, on a loaded machine too. Against a device that answers at the line's
// pace the demo's 47 pages take about a second after the first: all the time
// a test had to see the line and signal, and one kept off the CPU longer (a
// machine at load 30) signalled pages later or after "Upgrade completed.".
// So the device runs on a thread of the test, on
// a clock of the test's, and holds the answer to the page under way (a
// delayed answer that the clock reaches only when the test moves it) until
// the signals have been taken: the run can not go past that page meanwhile.
// Where the case means a wait for a lost answer, the run sits in its own wait
// (the page's line time and 3 s, the program's time-out), the one window that
// can not be held: the test has those 3 s to see the line and signal.
struct InterruptCase {
  std::string Name;
  std::string Command;  // upgrade or fonts
  std::string File;
  std::string Fault;                     // the device's, in vireo-devsim's --fault syntax
  bool Held;                             // Fault holds the answer to the page under way
  std::vector<std::string> SignalAfter;  // the stdout lines, in order, after which the signals are sent
  std::vector<int> Signals;
  int Status;
  std::size_t PageWrites;         // the page-write requests that reach the device in all, before the signals
  std::vector<std::string> Tail;  // the last lines of stdout
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.Name; }

// How long a held answer is delayed: past any wait of the run, so that only
// the test's move of the clock lets it go.
constexpr std::uint64_t kHeldMs = 3'600'000;

class VireoBootInterruptTest : public ::testing::TestWithParam<InterruptCase> {
 protected:
  // The device's milliseconds: the steady clock's since the test began, and
  // kHeldMs more once the held answer is let go.
  std::uint64_t DeviceMs() const {
    return static_cast<std::uint64_t>(
               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
                   .count()) +
           movedMs_.load();
  }

  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> movedMs_{0};
  test::TempDir dir_;
  std::unique_ptr<devsim::Simulator> sim_;  // last: stopped before the clock it reads goes
};

// Whether the process has taken `signal` (it is no longer pending) within a
// bound far beyond what a loaded machine takes.
bool SignalTaken(const test::ChildProcess& process, int signal) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (process.SignalPending(signal)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(1000);
  }
  return true;
}

// The page-write requests that the device has received whole (stored,
// refused or resent).
std::size_t PagesReceived(const devsim::Record& record) {
  return static_cast<std::size_t>(
      std::count_if(record.Requests.begin(), record.Requests.end(), [](const devsim::RecordedRequest& r) {
        return r.IsPageWrite && r.Result != devsim::Outcome::Incomplete;
      }));
}

TEST_P(VireoBootInterruptTest, StopsBeforeTheNextPage) {
  const InterruptCase& c = GetParam();
  devsim::SimulatorOptions options;
  options.EmulateLineTime = true;
  options.Faults.push_back(devsim::ParseFault(c.Fault));
  options.Clock = [this] { return DeviceMs(); };
  sim_ = std::make_unique<devsim::Simulator>(std::move(options));
  sim_->Start();
  test::ChildProcess boot(VIREO_BOOT, {c.Command, c.File, "--port", sim_->SlavePath()}, dir_.Path() + "/boot-err");
  for (const std::string& line : c.SignalAfter) ASSERT_TRUE(boot.WaitForLine(line)) << boot.Out() << boot.Err();
  // The line seen says that the request was written, not that the device
  // has read it: its thread may not have run since. Moved before the device
  // holds the answer, the clock would hold it an hour from then; and a
  // second Ctrl-C ends the run before the device may have read the page
  // whose answer it loses.
  ASSERT_TRUE(sim_->WaitUntil([&](const devsim::Record& r) { return PagesReceived(r) >= c.PageWrites; },
                              std::chrono::seconds(20)))
      << boot.Out();
  for (const int signal : c.Signals) {
    boot.Signal(signal);
    // One at a time: a second signal sent while the first is still pending
    // would merge with it. And a held answer goes only after the last.
    ASSERT_TRUE(SignalTaken(boot, signal)) << boot.Out() << boot.Err();
  }
  if (c.Held) {
    movedMs_ += kHeldMs;
    sim_->Nudge();
  }
  EXPECT_EQ(boot.Wait(), c.Status) << boot.Err();
  const Lines out = test::LinesOf(boot.Out());
  ASSERT_GE(out.size(), c.Tail.size());
  EXPECT_EQ(Lines(out.end() - static_cast<std::ptrdiff_t>(c.Tail.size()), out.end()), c.Tail);
  EXPECT_FALSE(Has(out, "Upgrade completed."));
  EXPECT_FALSE(Has(out, "Fonts sending is completed successfully."));
  sim_->Stop();
  const devsim::Record record = sim_->Record();
  EXPECT_EQ(record.Count(devsim::Outcome::Restart), 0u);
  EXPECT_EQ(static_cast<std::size_t>(std::count_if(record.Requests.begin(), record.Requests.end(),
                                                   [](const devsim::RecordedRequest& r) { return r.IsPageWrite; })),
            c.PageWrites);
  EXPECT_EQ(PagesReceived(record), c.PageWrites);
}

// The answers to the first page (fonts start at page 1582) held; the answer
// to the second page lost: the tool sits in its wait.
const std::string kFirstPageHeld = "flash:0:1=delayed:" + std::to_string(kHeldMs);
const std::string kFirstFontPageHeld = "flash:1582:1=delayed:" + std::to_string(kHeldMs);
const std::string kLostAnswer = "flash:1:1=no-answer";
const Lines kFirstPageSent = {"   Page sent successfully.", "Port disconnected."};
const Lines kWaitRunOut = {"      Confirmation error - attempt 1/5.", "Port disconnected."};
const Lines kInFirstPage = {"   Sending page: 1/47...", "      Wwaiting for confirmation..."};
const Lines kInSecondPage = {"   Sending page: 2/47...", "      Wwaiting for confirmation..."};

INSTANTIATE_TEST_SUITE_P(
    Signals, VireoBootInterruptTest,
    ::testing::Values(
        InterruptCase{"UpgradeSigint", "upgrade", kDemo, kFirstPageHeld, true, kInFirstPage, {SIGINT}, 130, 1,
                      kFirstPageSent},
        InterruptCase{"UpgradeSigterm", "upgrade", kDemo, kFirstPageHeld, true, kInFirstPage, {SIGTERM}, 143, 1,
                      kFirstPageSent},
        InterruptCase{"FontsSigint", "fonts", kFontSheet, kFirstFontPageHeld, true,
                      {"   Sending page: 1/62...", "      Wwaiting for confirmation..."}, {SIGINT}, 130, 1,
                      kFirstPageSent},
        // The wait under way runs to its end, then the command stops.
        InterruptCase{"SigintDuringAnAnswerWait", "upgrade", kDemo, kLostAnswer, false, kInSecondPage, {SIGINT}, 130,
                      2, kWaitRunOut},
        // A second Ctrl-C ends the wait at once, never the program: the
        // port is still closed and the run ends as interrupted.
        InterruptCase{"SecondSigintEndsTheWaitAndStillClosesThePort", "upgrade", kDemo, kLostAnswer, false,
                      kInSecondPage, {SIGINT, SIGINT}, 130, 2, kWaitRunOut},
        InterruptCase{"SecondSigtermEndsTheWaitAndStillClosesThePort", "upgrade", kDemo, kLostAnswer, false,
                      kInSecondPage, {SIGTERM, SIGTERM}, 143, 2, kWaitRunOut},
        // A closed SSH session stops the run as kill does, with its own status.
        InterruptCase{"UpgradeSighup", "upgrade", kDemo, kFirstPageHeld, true, kInFirstPage, {SIGHUP}, 129, 1,
                      kFirstPageSent},
        // The terminal and the shell may both send a hang-up: the second is
        // no one insisting, and the run still closes its port.
        InterruptCase{"SecondSighupStillClosesThePort", "upgrade", kDemo, kLostAnswer, false, kInSecondPage,
                      {SIGHUP, SIGHUP}, 129, 2, kWaitRunOut}),
    [](const auto& info) { return info.param.Name; });


// ---------------------------------------------------------------------------
// A reader that goes away (| head, a logger that dies): the run goes on to its
// end with its own status, and the device gets every page and its restart.

struct ClosedOutputCase {
  std::string Name;
  std::string Command;
  std::string File;
  std::vector<std::string> Options;
  std::string Redirection;  // the shell's, between the command and the pipe
  int HeadLines;            // head ends after these lines, mid-transfer
};

void PrintTo(const ClosedOutputCase& c, std::ostream* os) { *os << c.Name; }

class VireoBootClosedOutputTest : public VireoBootDeviceTest,
                                  public ::testing::WithParamInterface<ClosedOutputCase> {};

TEST_P(VireoBootClosedOutputTest, RunGoesOnToItsEnd) {
  const ClosedOutputCase& c = GetParam();
  // Line time: the run outlasts the reader, so its later lines meet a closed pipe.
  StartDevice({"--line-time"});
  std::vector<std::string> args = {"-c", "\"$@\" " + c.Redirection + " | head -n " + std::to_string(c.HeadLines) +
                                             " >/dev/null; echo \"${PIPESTATUS[0]}\"",
                                   "bash", VIREO_BOOT, c.Command, c.File, "--port", port_};
  args.insert(args.end(), c.Options.begin(), c.Options.end());
  const test::ProgramRun shell = test::RunProgram("/bin/bash", args);
  // The run's own status, not 141 (killed by SIGPIPE).
  EXPECT_EQ(shell.Out, "0\n") << shell.Err;

  const devsim::Record record = DeviceRecord();
  if (c.Command == "upgrade") {
    EXPECT_EQ(record.Count(devsim::Outcome::Restart), 1u);
    ASSERT_NE(record.LastRegion(blcCmdWriteFlash), nullptr);
    EXPECT_EQ(record.LastRegion(blcCmdWriteFlash)->Pages, 47u);
  } else {
    ASSERT_NE(record.LastRegion(blcCmdWriteFlash), nullptr);
    EXPECT_EQ(record.LastRegion(blcCmdWriteFlash)->Pages, 62u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, VireoBootClosedOutputTest,
    ::testing::Values(ClosedOutputCase{"UpgradeLogToHead", "upgrade", kDemo, {}, "", 25},
                      // The trace on stderr goes into the same closed pipe.
                      ClosedOutputCase{"UpgradeLogAndTraceToHead", "upgrade", kDemo, {"--trace"}, "2>&1", 40},
                      ClosedOutputCase{"UpgradeJsonEventsToHead", "upgrade", kDemo, {"--json"}, "", 25},
                      // At 115200 baud: the font's line time at 9600 would be some 17 s.
                      ClosedOutputCase{"FontsLogToHead", "fonts", kFontSheet, {"--speed", "115200"}, "", 12}),
    [](const auto& info) { return info.param.Name; });

// ---------------------------------------------------------------------------
// The port's run lock, shared by every run of the program.

class VireoBootLockTest : public VireoBootDeviceTest {
 protected:
  // True when no run holds the lock file at `path`; one its holder removed
  // as it let go is free too.
  static bool LockFileIsFree(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }
  void RemoveLockPath() {
    std::error_code ec;
    if (!lockPath_.empty()) std::filesystem::remove_all(lockPath_, ec);
  }
  // At the end, only what the case planted at the lock path goes, and only
  // if it is still there: by then the device has ended (at its restart
  // request, or by DeviceRecord), its pty number can be another test's, and
  // the lock file at that name is then the other test's lock, which must
  // stay (removed, it would let a second run in beside that test's first).
  ~VireoBootLockTest() override {
    struct stat now{};
    if (planted_ && ::lstat(lockPath_.c_str(), &now) == 0 && now.st_dev == planted_->first &&
        now.st_ino == planted_->second)
      RemoveLockPath();
  }
  void StartLockedDevice(std::vector<std::string> args = {}) {
    StartDevice(std::move(args));
    lockPath_ = PortLockName(port_);
    ASSERT_FALSE(lockPath_.empty());
    // The device holds the pty now: what is at its lock's name is left over.
    RemoveLockPath();
  }
  // What is at the lock path now, unless a lock file (a regular file, which
  // any later run takes as its own), is the case's to remove at the end.
  void NotePlanted() {
    struct stat st{};
    if (::lstat(lockPath_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) planted_.emplace(st.st_dev, st.st_ino);
  }
  std::string lockPath_;
  std::optional<std::pair<dev_t, ino_t>> planted_;
};

// Two runs on one device: while the first runs, from its first connection to
// its last close (the reopening at 115200 baud included), no second run
// takes the device; the second is refused before it sends anything.
TEST_F(VireoBootLockTest, SecondRunCannotTakeTheDeviceWhileTheFirstReopensIt) {
  StartLockedDevice({"--line-time"});
  // Kept open to the test's end, so that the pty's number stays its own.
  const int keep = ::open(port_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(keep, 0);
  auto first = Run("upgrade", kDemo);
  ASSERT_TRUE(first->WaitForLine("Connecting....")) << first->Out() << first->Err();

  // A run that tries again and again, as a script started beside it would:
  // it takes the lock, then the device, and asks the device's version.
  // Neither may succeed while the first runs, not even in the moment the
  // first has closed the port to reopen it. The first lets go after its
  // restart request (and the half second it leaves the device); the device
  // ends there, but on a busy machine its program may not have closed its
  // pty yet, and the device can still be opened then (measured at ctest
  // -j15: 206 such opens, and under AddressSanitizer a version request
  // answered). So what counts is what the device received: the requests in
  // the order they came, where none but the first run's own version request
  // may come before the restart request. (The pty kept open above keeps
  // its number from a pty of another test, which the loop would take.)
  static constexpr std::uint8_t kVersionRequest[] = {0xFF, 0x45, 0x00, 0x00, 0x00, 0x00, 0x45};
  std::atomic<bool> stop{false};
  std::atomic<int> tries{0};
  std::thread other([&] {
    while (!stop) {
      PortLock lock;
      if (lock.Take(port_)) {
        TCOMSocket port;
        if (port.Connect(port_, 115200)) port.Write(kVersionRequest, sizeof kVersionRequest);
        port.Close();
      }
      ++tries;
      std::this_thread::yield();
    }
  });
  ASSERT_TRUE(first->WaitForLine("Switching to 115200...")) << first->Out() << first->Err();
  const test::ProgramRun second = VireoBoot({"upgrade", kDemo, "--port", port_});
  EXPECT_EQ(first->Wait(), 0) << first->Err();
  stop = true;
  other.join();

  EXPECT_GT(tries.load(), 0);
  EXPECT_EQ(second.Status, 1);
  EXPECT_EQ(second.Out, "");
  EXPECT_EQ(second.Err, "vireo-boot: port " + port_ + " is held by another Vireo Boot Loader run: PID " +
                            std::to_string(first->Pid()) + " (" + lockPath_ + "); nothing was sent to the device\n");
  const Lines out = test::LinesOf(first->Out());
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[out.size() - 2], "Upgrade completed.");
  const devsim::Record record = DeviceRecord();
  EXPECT_EQ(record.Count(devsim::Outcome::Restart), 1u);
  std::size_t versionsBeforeRestart = 0;
  for (const devsim::RecordedRequest& request : record.Requests) {
    if (request.Code == blcCmdRestart) break;
    if (request.Code == blcCmdVersion) ++versionsBeforeRestart;
  }
  EXPECT_EQ(versionsBeforeRestart, 1u) << "a run beside the first reached the device during it";

  // Once the first run is over, the device's lock is free (its file removed
  // as the run let go). The device itself has ended: a lock taken now on its
  // name would be another pty's.
  EXPECT_TRUE(LockFileIsFree(lockPath_));
  ::close(keep);
}

// A run still holds the lock of a pty that has since been closed, and the
// device's pty gets that pty's number: the upgrade goes on, for the lock of
// the gone pty is not the device's. A few ptys are locked and closed at once
// just before the device starts, so that the kernel (which gives the lowest
// number free) hands one of their numbers to the device's pty; the rounds
// are a bound for a machine where other programs take the numbers first.
TEST_F(VireoBootLockTest, ALockHeldForAClosedPtyDoesNotRefuseTheDeviceThatGetsItsNumber) {
  std::vector<std::unique_ptr<PortLock>> held;
  bool reused = false;
  for (int round = 0; round < 20 && !reused; ++round) {
    held.clear();
    device_.reset();
    std::set<std::string> closed;
    {
      std::vector<std::unique_ptr<test::PtyPair>> old;
      for (int i = 0; i < 4; ++i) {
        old.push_back(std::make_unique<test::PtyPair>());
        held.push_back(std::make_unique<PortLock>());
        ASSERT_TRUE(held.back()->Take(old.back()->Path())) << held.back()->Why();
        closed.insert(old.back()->Path());
      }
    }
    StartDevice({});  // the lock path is left as it is: it may be one of those held
    reused = closed.count(port_) > 0;
  }
  ASSERT_TRUE(reused) << "no pty number came back to the device in 20 rounds";
  const test::ProgramRun run = VireoBoot({"upgrade", kDemo, "--port", port_});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_TRUE(Has(test::LinesOf(run.Out), "Upgrade completed.")) << run.Out;
  for (const auto& lock : held) EXPECT_TRUE(lock->Held());
}

// A lock that cannot be taken ends the run at once, before anything reaches
// the device, with the reason on stderr: on one port and through the runner
// of many ports alike.
struct LockRefusalCase {
  std::string Name;
  std::function<void(const std::string& lockPath, const std::string& dir, const std::string& port, PortLock& held)> Set;
  std::vector<std::string> Options;
  int Status;
  std::string Why;  // after "port <port> is ", with <lock> for the lock's path and <pid> for the test's process
};

void PrintTo(const LockRefusalCase& c, std::ostream* os) { *os << c.Name; }

class VireoBootLockRefusalTest : public VireoBootLockTest, public ::testing::WithParamInterface<LockRefusalCase> {};

TEST_P(VireoBootLockRefusalTest, NothingReachesTheDevice) {
  const LockRefusalCase& c = GetParam();
  StartLockedDevice();
  PortLock held;
  c.Set(lockPath_, dir_.Path(), port_, held);
  NotePlanted();
  std::vector<std::string> args = {"upgrade", kDemo, "--port", port_};
  args.insert(args.end(), c.Options.begin(), c.Options.end());
  test::ChildProcess run(VIREO_BOOT, args, dir_.Path() + "/refused-err");
  // Never waited on: a bound well below any wait of the program.
  EXPECT_EQ(run.Wait(std::chrono::seconds(10)), c.Status) << run.Err();
  std::string why = c.Why;
  why.replace(why.find("<lock>"), 6, lockPath_);
  if (const auto pid = why.find("<pid>"); pid != std::string::npos) why.replace(pid, 5, std::to_string(::getpid()));
  EXPECT_NE(run.Err().find("vireo-boot: port " + port_ + " is " + why), std::string::npos) << run.Err();
  EXPECT_EQ(run.Out().find("Connecting...."), std::string::npos) << run.Out();
  EXPECT_TRUE(DeviceRecord().Requests.empty());
}

void HoldThroughALink(const std::string&, const std::string& dir, const std::string& port, PortLock& held) {
  // The same device under another path, as /dev/serial/by-id/... names it.
  const std::string link = dir + "/usb-adapter-port0";
  ASSERT_EQ(::symlink(port.c_str(), link.c_str()), 0);
  ASSERT_TRUE(held.Take(link)) << held.Why();
}

void PlantFifo(const std::string& lockPath, const std::string&, const std::string&, PortLock&) {
  ASSERT_EQ(::mkfifo(lockPath.c_str(), 0666), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, VireoBootLockRefusalTest,
    ::testing::Values(
        LockRefusalCase{"HeldUnderAnotherPath", HoldThroughALink, {}, 1,
                        "held by another Vireo Boot Loader run: PID <pid> (<lock>); nothing was sent to the device"},
        LockRefusalCase{"FifoAtTheLockPath", PlantFifo, {}, 1,
                        "refused: its lock file <lock> is not a regular file (remove it); nothing was sent"},
        // --json runs through the runner of many ports, which refuses a held port with exit 2.
        LockRefusalCase{"HeldUnderAnotherPathJson", HoldThroughALink, {"--json"}, 2,
                        "held by another Vireo Boot Loader run: PID <pid> (<lock>); nothing was sent to any device"},
        LockRefusalCase{"FifoAtTheLockPathJson", PlantFifo, {"--json"}, 2,
                        "refused: its lock file <lock> is not a regular file (remove it); nothing was sent"}),
    [](const auto& info) { return info.param.Name; });

TEST(VireoBootVersion, BothProgramsPrintTheirVersionAndExitZero) {
  const test::ProgramRun boot = VireoBoot({"--version"});
  EXPECT_EQ(boot.Status, 0) << boot.Err;
  EXPECT_EQ(boot.Out, "vireo-boot " VIREO_VERSION "\n");
  const test::ProgramRun devsim = test::RunProgram(VIREO_DEVSIM_PROGRAM, {"--version"});
  EXPECT_EQ(devsim.Status, 0) << devsim.Err;
  EXPECT_EQ(devsim.Out, "vireo-devsim " VIREO_VERSION "\n");
}

// The [Ports] pins of the settings file name the device for --port as they
// do in the window. The file beside the program (VireoBootLoader.ini in
// vireo-boot's folder) comes before the user's ~/.config one, and only the
// first found is read: a wrong pin there is not mended by the user's file.
struct SettingsPinCase {
  std::string Name;
  bool FileBesideTheProgram;  // a copy of vireo-boot with a file that pins COM57 to a missing device
  bool UsersFile;             // ~/.config/vireo-boot-loader/VireoBootLoader.ini pins COM57 to the device
  int Status;
};

class VireoBootSettingsTest : public VireoBootUpgradeTest, public ::testing::WithParamInterface<SettingsPinCase> {};

TEST_P(VireoBootSettingsTest, TakesThePinsOfTheFirstFileFound) {
  const SettingsPinCase& c = GetParam();
  StartDevice();
  test::TempDir dir;
  namespace fs = std::filesystem;
  std::string program = VIREO_BOOT;
  if (c.FileBesideTheProgram) {
    fs::create_directories(dir.Path() + "/bin");
    program = dir.Path() + "/bin/vireo-boot";
    fs::copy_file(VIREO_BOOT, program);
    const std::string text = "[Ports]\nCOM57=" + dir.Path() + "/no-such-device\n";
    dir.Write("bin/VireoBootLoader.ini", Bytes(text.begin(), text.end()));
  }
  if (c.UsersFile) {
    fs::create_directories(dir.Path() + "/home/.config/vireo-boot-loader");
    const std::string text = "[Ports]\nCOM57=" + sim_->SlavePath() + "\n";
    dir.Write("home/.config/vireo-boot-loader/VireoBootLoader.ini", Bytes(text.begin(), text.end()));
  }
  const test::ProgramRun run = test::RunProgram(
      "env", {"HOME=" + dir.Path() + "/home", "XDG_CONFIG_HOME=", program, "upgrade", kExample, "--port", "COM57"});
  EXPECT_EQ(run.Status, c.Status) << run.Out << run.Err;
  const bool completed = run.Out.find("Upgrade completed.") != std::string::npos;
  EXPECT_EQ(completed, c.Status == 0) << run.Out;
}

INSTANTIATE_TEST_SUITE_P(
    Files, VireoBootSettingsTest,
    ::testing::Values(SettingsPinCase{"UsersFilePinsThePort", false, true, 0},
                      SettingsPinCase{"FileBesideTheProgramComesFirst", true, true, 1},
                      SettingsPinCase{"NoFileNoPin", false, false, 1}),
    [](const auto& info) { return info.param.Name; });

// The line-time check as the option and the settings file ask for it, on a
// pty (a port with no line, where the check is off unless forced on) with a
// device that answers at once or at the line's pace. The option beats the
// file; a wrong value in the file refuses the run before anything is sent,
// unless the option makes it unused.
struct LineTimeCheckCase {
  std::string Name;
  std::string Setting;  // [Ports] LineTimeCheck in the user's file; empty: no file
  std::string Option;   // --line-time-check; empty: not given
  bool Paced;
  int Status;
  bool Json = false;  // --json: the run on ports of its own (RunOnPorts)
};

class VireoBootLineTimeCheckTest : public VireoBootUpgradeTest,
                                   public ::testing::WithParamInterface<LineTimeCheckCase> {};

TEST_P(VireoBootLineTimeCheckTest, OptionThenSettingThenAuto) {
  const LineTimeCheckCase& c = GetParam();
  // A flash page of 16 KiB: its request and its answer take 1.4 s of line
  // time at 115200 baud. Forced on, the check must find the answer of a
  // device that answers at once sooner than that however long a loaded
  // machine keeps the device's thread and the program waiting; with the
  // 128-byte page of the worked example the margin was 12 ms, and at ctest
  // -j12 on 4 busy cores such an answer came later than that and was taken.
  // On a real line no answer can come sooner, however slow the machine: the
  // check is one-sided, and a slow machine only makes answers later.
  constexpr std::uint32_t kFlashPage = 16384;
  devsim::SimulatorOptions options;
  options.EmulateLineTime = c.Paced;
  options.PageSize[blcCmdWriteFlash] = kFlashPage;
  StartDevice(options);
  test::TempDir dir;
  const std::string package =
      dir.Write("big-page.fw",
                PackageBuilder().Header(5, kFlashPage, 16, 256).Region(0x01, Bytes(8, 1)).Region(0x02, Bytes(8, 2)).Trailer().Build());
  std::filesystem::create_directories(dir.Path() + "/home/.config/vireo-boot-loader");
  const std::string settings = dir.Path() + "/home/.config/vireo-boot-loader/VireoBootLoader.ini";
  if (!c.Setting.empty()) {
    const std::string text = "[Ports]\nLineTimeCheck=" + c.Setting + "\n";
    dir.Write("home/.config/vireo-boot-loader/VireoBootLoader.ini", Bytes(text.begin(), text.end()));
  }
  std::vector<std::string> args = {"HOME=" + dir.Path() + "/home", "XDG_CONFIG_HOME=", VIREO_BOOT, "upgrade",
                                   package, "--port", sim_->SlavePath()};
  if (!c.Option.empty()) args.insert(args.end(), {"--line-time-check", c.Option});
  if (c.Json) args.push_back("--json");
  const test::ProgramRun run = test::RunProgram("env", args);
  EXPECT_EQ(run.Status, c.Status) << run.Out << run.Err;
  const Lines lines = test::LinesOf(run.Out);
  switch (c.Status) {
    case 0:
      EXPECT_NE(run.Out.find("Upgrade completed."), std::string::npos) << run.Out;
      break;
    case 1:
      // Forced on, the answer that comes at once is taken for an earlier
      // request's, as on a real line.
      EXPECT_NE(run.Out.find("   Answers out of step: an answer came for no request."), std::string::npos) << run.Out;
      if (!c.Json) {
        // In the flash: its one page's answer comes 1.4 s before its time.
        ASSERT_GE(lines.size(), 2u) << run.Out;
        EXPECT_EQ(Lines(lines.end() - 2, lines.end()), (Lines{"Flash sending error.", "Port disconnected."}));
      }
      break;
    default:
      if (!c.Json) {
        EXPECT_TRUE(run.Out.empty()) << run.Out;
      }
      EXPECT_EQ(run.Err, "vireo-boot: [Ports] LineTimeCheck=" + c.Setting + " in " + settings +
                             " is not auto, on or off; nothing was sent to the device\n");
      EXPECT_TRUE(sim_->Record().Requests.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, VireoBootLineTimeCheckTest,
    ::testing::Values(LineTimeCheckCase{"AutoOnAPtyPasses", "", "", false, 0},
                      LineTimeCheckCase{"OnRefusesAPortThatAnswersAtOnce", "", "on", false, 1},
                      LineTimeCheckCase{"OnPassesALineThatKeepsItsTime", "", "on", true, 0},
                      LineTimeCheckCase{"OffPasses", "", "off", false, 0},
                      LineTimeCheckCase{"OnInARunWithJson", "", "on", false, 1, true},
                      LineTimeCheckCase{"SettingOnRefusesAPortThatAnswersAtOnce", "on", "", false, 1},
                      LineTimeCheckCase{"SettingInAnyCaseAndBlanks", " On ", "", false, 1},
                      LineTimeCheckCase{"OptionBeatsTheSetting", "on", "auto", false, 0},
                      LineTimeCheckCase{"WrongSettingRefusesTheRun", "sometimes", "", false, 2},
                      LineTimeCheckCase{"WrongSettingUnusedUnderTheOption", "sometimes", "off", false, 0}),
    [](const auto& info) { return info.param.Name; });

}  // namespace
}  // namespace vireo
