// Why a port failed: the rules fed tables of facts (processes, udev
// properties, the node's owners), and the facts read from a live system
// (/proc and a real pseudo-terminal held by a child process).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/AnswerDelays.h"
#include "serial/PortDiagnosis.h"
#include "tests/support/DeviceHolder.h"
#include "tests/support/PtyPair.h"

namespace vireo {
namespace {

constexpr std::uint64_t kTtyUsb0 = (188u << 8) | 0u;  // the node's st_rdev
constexpr std::uint64_t kOtherTty = (136u << 8) | 3u;

// A USB adapter on /dev/ttyUSB0 that udev knows, on a system where nothing
// else runs yet.
PortFacts Adapter(const std::string& usbId = "0403:6001") {
  PortFacts facts;
  facts.Port = "COM100";
  facts.Device = "/dev/ttyUSB0";
  facts.DeviceNumber = kTtyUsb0;
  facts.UsbId = usbId;
  facts.PresentUsbIds = {"1d6b:0002", usbId};
  facts.UdevProperties = {{"DEVNAME", "/dev/ttyUSB0"}, {"ID_VENDOR_ID", "0403"}, {"SUBSYSTEM", "tty"}};
  facts.Processes = {{1, "systemd", {}, true}, {733, "bash", {kOtherTty}, true}};
  facts.UserName = "ann";
  return facts;
}

SerialError Failure(SerialFailure kind) { return SerialError::Make(kind, "open", "/dev/ttyUSB0", "refused"); }
const SerialError kNothingAnswered{};

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

struct Case {
  const char* Name;
  SerialError Error;
  std::function<void(PortFacts&)> Setup;
  std::vector<std::string> Present;  // each a part of some line
  std::vector<std::string> Absent;   // none of them in any line
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.Name; }

class ExplainPortFailureTest : public ::testing::TestWithParam<Case> {};

TEST_P(ExplainPortFailureTest, NamesTheCausesTheFactsShow) {
  const Case& c = GetParam();
  PortFacts facts = Adapter();
  c.Setup(facts);
  const std::string text = Joined(ExplainPortFailure(c.Error, facts));
  for (const std::string& part : c.Present) EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  for (const std::string& part : c.Absent) EXPECT_EQ(text.find(part), std::string::npos) << part << "\n" << text;
}

const ProcessInfo kModemManager{812, "ModemManager", {kTtyUsb0}, true};
const ProcessInfo kModemManagerUnseen{812, "ModemManager", {}, false};
const ProcessInfo kBrltty{640, "brltty", {}, true};
const std::string kMmRule = "  ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"";

const Case kCases[] = {
    // Who holds the device, by device number whatever name it was opened by.
    {"HolderFoundByDeviceNumber", Failure(SerialFailure::Busy),
     [](PortFacts& f) { f.Processes.push_back({901, "picocom", {kOtherTty, kTtyUsb0}, true}); },
     {"vireo-boot: /dev/ttyUSB0 is held by PID 901 (picocom)\n", "hint: another program holds the port"},
     {"bash", "may not look into"}},
    {"EveryHolderNamed", Failure(SerialFailure::Busy),
     [](PortFacts& f) {
       f.Processes.push_back(kModemManager);
       f.Processes.push_back({901, "picocom", {kTtyUsb0}, true});
     },
     {"vireo-boot: /dev/ttyUSB0 is held by PID 812 (ModemManager), PID 901 (picocom)\n"}, {}},
    {"HolderOfAnotherUserUnseen", Failure(SerialFailure::Busy),
     [](PortFacts& f) { f.Processes.push_back({902, "minicom", {}, false}); },
     {"is held by a process this user may not look into", "sudo fuser -v /dev/ttyUSB0"}, {"held by PID"}},
    {"NoHolderNoGuess", Failure(SerialFailure::Busy), [](PortFacts&) {}, {}, {"held by", "hint: ModemManager"}},
    {"NoDeviceNumberNoHolder", Failure(SerialFailure::NoSuchDevice),
     [](PortFacts& f) {
       f.DeviceNumber.reset();
       f.Processes.push_back({901, "picocom", {kTtyUsb0}, true});
     },
     {"hint: 'vireo-boot ports'"}, {"held by"}},

    // ModemManager, unless udev keeps it away from the device.
    {"ModemManagerNotExcluded", kNothingAnswered, [](PortFacts& f) { f.Processes.push_back(kModemManagerUnseen); },
     {"hint: ModemManager (PID 812) is running and /dev/ttyUSB0 is not excluded from it (udev property "
      "ID_MM_DEVICE_IGNORE is not set)",
      "/etc/udev/rules.d/99-vireo-boot.rules", "\n" + kMmRule + "\n"},
     {"held by"}},
    {"ModemManagerHoldingTheBusyPort", Failure(SerialFailure::Busy),
     [](PortFacts& f) { f.Processes.push_back(kModemManager); },
     {"is held by PID 812 (ModemManager)", "hint: ModemManager (PID 812) is running", kMmRule}, {}},
    {"ModemManagerExcluded", kNothingAnswered,
     [](PortFacts& f) {
       f.Processes.push_back(kModemManagerUnseen);
       f.UdevProperties["ID_MM_DEVICE_IGNORE"] = "1";
     },
     {}, {"ModemManager"}},
    {"ModemManagerExcludedAsTrue", Failure(SerialFailure::Busy),
     [](PortFacts& f) {
       f.Processes.push_back(kModemManagerUnseen);
       f.UdevProperties["ID_MM_DEVICE_IGNORE"] = "TRUE";
     },
     {}, {"ID_MM_DEVICE_IGNORE"}},
    {"ModemManagerNotExcludedByZero", kNothingAnswered,
     [](PortFacts& f) {
       f.Processes.push_back(kModemManagerUnseen);
       f.UdevProperties["ID_MM_DEVICE_IGNORE"] = "0";
     },
     {"hint: ModemManager (PID 812) is running"}, {}},
    {"ModemManagerNotRunning", kNothingAnswered, [](PortFacts&) {}, {}, {"ModemManager"}},
    {"ModemManagerAndADeviceUdevDoesNotKnow", kNothingAnswered,
     [](PortFacts& f) {
       f.Processes.push_back(kModemManagerUnseen);
       f.UdevProperties.clear();
     },
     {}, {"ModemManager"}},
    {"ModemManagerIsNoCauseOfAPermissionError", Failure(SerialFailure::AccessDenied),
     [](PortFacts& f) { f.Processes.push_back(kModemManagerUnseen); }, {}, {"ModemManager"}},
    {"ModemManagerOnABuiltInPort", kNothingAnswered,
     [](PortFacts& f) {
       f.Processes.push_back(kModemManagerUnseen);
       f.Device = "/dev/ttyS0";
       f.UsbId.clear();
     },
     {"  KERNEL==\"ttyS0\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"}, {"idVendor"}},

    // brltty takes CH340 and CP210x adapters for braille displays.
    {"BrlttyWithACh340", kNothingAnswered,
     [](PortFacts& f) {
       f = Adapter("1a86:7523");
       f.Processes.push_back(kBrltty);
     },
     {"hint: brltty (PID 640) is running, and it takes USB serial adapters with the CH340 chip (1a86:7523)",
      "this port's adapter", "sudo apt remove brltty", "sudo systemctl mask brltty-udev.service"},
     {}},
    {"BrlttyWithACp210xInCapitals", Failure(SerialFailure::Disconnected),
     [](PortFacts& f) {
       f = Adapter("10C4:EA60");
       f.Processes.push_back(kBrltty);
     },
     {"CP210x chip (10C4:EA60)"}, {}},
    {"BrlttyTookTheAdapterAndItsTty", Failure(SerialFailure::NoSuchDevice),
     [](PortFacts& f) {
       f.DeviceNumber.reset();
       f.UsbId.clear();
       f.UdevProperties.clear();
       f.PresentUsbIds = {"1d6b:0002", "1a86:7523"};
       f.Processes.push_back(kBrltty);
     },
     {"CH340 chip (1a86:7523)", "one is plugged in", "hint: 'vireo-boot ports'"}, {}},
    {"BrlttyAndAnFtdiAdapter", kNothingAnswered, [](PortFacts& f) { f.Processes.push_back(kBrltty); }, {},
     {"brltty"}},
    {"BrlttyAndAnotherPortsCh340", Failure(SerialFailure::Busy),
     [](PortFacts& f) {
       f.PresentUsbIds.push_back("1a86:7523");
       f.Processes.push_back(kBrltty);
     },
     {}, {"brltty"}},
    {"Ch340WithoutBrltty", kNothingAnswered, [](PortFacts& f) { f = Adapter("1a86:7523"); }, {}, {"brltty"}},

    // A permission error names the node's group, whatever it is called.
    {"GroupTheUserIsNotIn", Failure(SerialFailure::AccessDenied),
     [](PortFacts& f) { f.Access = {true, "uucp", "root", 0660, false, false}; },
     {"hint: /dev/ttyUSB0 (crw-rw---- root:uucp) is open to group 'uucp', and ann is not in it: sudo usermod -aG "
      "uucp ann, then log in again\n"},
     {"dialout"}},
    {"GroupNotYetInThisSession", Failure(SerialFailure::AccessDenied),
     [](PortFacts& f) { f.Access = {true, "dialout", "root", 0660, false, true}; },
     {"ann is in it, but this session began before: log in again", "newgrp dialout"}, {"usermod"}},
    {"NodeOpenToItsOwnerOnly", Failure(SerialFailure::AccessDenied),
     [](PortFacts& f) { f.Access = {true, "root", "root", 0600, false, false}; },
     {"(crw------- root:root) is open to its owner only", "GROUP=\"dialout\", MODE=\"0660\""}, {"usermod"}},
    {"GroupHeldAndStillRefused", Failure(SerialFailure::AccessDenied),
     [](PortFacts& f) { f.Access = {true, "dialout", "root", 0660, true, true}; },
     {"which this program has: the refusal comes from elsewhere"}, {"usermod"}},
    {"UnknownUserName", Failure(SerialFailure::AccessDenied),
     [](PortFacts& f) {
       f.Access = {true, "tty", "root", 0620 | 0040, false, false};
       f.UserName.clear();
     },
     {"sudo usermod -aG tty $USER"}, {}},
    {"NodeNotReadGivesTheGeneralHint", Failure(SerialFailure::AccessDenied), [](PortFacts&) {},
     {"hint: the user must be in the 'dialout' group"}, {}},

    // Windows: the Device Manager's name, and a port another program holds.
    {"WindowsPortHeldByAnotherProgram",
     SerialError{SerialFailure::Busy, "CreateFile", "COM7", 5, "Access is denied."},
     [](PortFacts& f) {
       f = PortFacts{};
       f.System = PortSystem::Windows;
       f.Port = f.Device = "COM7";
       f.FriendlyName = "USB-SERIAL CH340 (COM7)";
       f.Processes.push_back(kBrltty);  // never looked for on Windows
     },
     {"vireo-boot: COM7 is \"USB-SERIAL CH340 (COM7)\"\n", "vireo-boot: COM7 is held by another program"},
     {"brltty", "udev"}},
    {"WindowsPortWithoutFriendlyName", Failure(SerialFailure::NoSuchDevice),
     [](PortFacts& f) {
       f = PortFacts{};
       f.System = PortSystem::Windows;
       f.Port = f.Device = "COM9";
     },
     {}, {"COM9 is", "held by"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ExplainPortFailureTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.Name); });

TEST(ExplainPortFailure, NothingAnsweredAndNothingFoundSaysNothing) {
  EXPECT_TRUE(ExplainPortFailure(kNothingAnswered, Adapter()).empty());
}

struct SlowCase {
  PortSystem System;
  const char* Device;
  std::uint32_t MedianUs;
  const char* Expected;  // a part of the hint; nullptr: no hint
};

TEST(SlowAnswerHint, OnlyAboveEightMillisecondsWithTheSystemsFix) {
  const SlowCase cases[] = {
      {PortSystem::Linux, "/dev/ttyUSB3", 0, nullptr},
      {PortSystem::Linux, "/dev/ttyUSB3", kSlowAnswerUs, nullptr},
      {PortSystem::Linux, "/dev/ttyUSB3", 15900,
       "hint: the answers on /dev/ttyUSB3 came 15.9 ms after their line time (median)"},
      {PortSystem::Linux, "/dev/ttyUSB3", kSlowAnswerUs + 1,
       "Set the timer to 1 ms: echo 1 | sudo tee /sys/bus/usb-serial/devices/ttyUSB3/latency_timer"},
      {PortSystem::Linux, "/dev/pts/4", 16000, "for an adapter on /dev/ttyUSBn, echo 1 | sudo tee"},
      {PortSystem::Windows, "COM7", 16000, "the Device Manager, the port's Properties, Port Settings, Advanced..., "
                                           "Latency Timer (msec): 1"},
      {PortSystem::Windows, "COM7", 7000, nullptr},
  };
  for (const SlowCase& c : cases) {
    const std::string hint = SlowAnswerHint(c.System, c.Device, c.MedianUs);
    if (c.Expected == nullptr) {
      EXPECT_EQ(hint, "") << c.Device << " " << c.MedianUs;
    } else {
      EXPECT_NE(hint.find(c.Expected), std::string::npos) << hint;
      EXPECT_EQ(hint.find('\n'), std::string::npos) << hint;
    }
  }
}

TEST(AnswerDelays, MedianIgnoresOneSlowAnswer) {
  AnswerDelays none;
  EXPECT_FALSE(none.MedianUs().has_value());
  const std::vector<std::pair<std::vector<std::uint32_t>, std::uint32_t>> cases = {
      {{5}, 5},
      {{16100, 900, 15800}, 15800},
      {{900, 60000, 1100}, 1100},           // one page the device took long to store
      {{16000, 1000, 17000, 2000}, 2000},   // even count: the lower middle one
  };
  for (const auto& [delays, median] : cases) {
    AnswerDelays run;
    for (const std::uint32_t d : delays) run.Add(d);
    EXPECT_EQ(run.MedianUs(), median);
    EXPECT_EQ(run.Count(), delays.size());
  }
}

// The slow-adapter hint over a station's shift: each board adds its answers
// without the device's work (one version answer) and all of its answers; a
// port gets its hint once, when the median of its version answers so far is
// slow and so is the median of all its answers, whatever comes after.
TEST(SlowAdapterWatch, OneHintPerPortWhenItsBoardsShowASlowAdapter) {
  const auto board = [](std::vector<std::uint32_t> delays) {
    AnswerDelays answers;
    for (const std::uint32_t d : delays) answers.Add(d);
    return answers;
  };
  struct Step {
    const char* Port;
    std::vector<std::uint32_t> WithoutWork;  // the version answer
    std::vector<std::uint32_t> All;          // every answer of the board
    std::optional<std::uint32_t> Hint;
  };
  const std::vector<Step> shift = {
      // Slow from the first board: said at once, and never again in the shift.
      {"/dev/ttyUSB0", {16100}, {16100, 16400, 16900}, 16100},
      {"/dev/ttyUSB0", {15900}, {15900, 16200}, std::nullopt},
      // A quick port; one slow answer on a loaded machine leaves the median.
      {"/dev/ttyUSB1", {900}, {900, 1000}, std::nullopt},
      {"/dev/ttyUSB1", {30000}, {30000, 1100}, std::nullopt},
      {"/dev/ttyUSB1", {850}, {850, 950}, std::nullopt},
      // No version answer (a font, a timed run).
      {"/dev/ttyUSB2", {}, {20000}, std::nullopt},
      {"/dev/ttyUSB2", {kSlowAnswerUs}, {kSlowAnswerUs}, std::nullopt},  // at the limit is not slow
      {"/dev/ttyUSB2", {16000}, {16000}, std::nullopt},  // median of {8000, 16000}: the lower one
      {"/dev/ttyUSB2", {16000}, {16000}, 16000},         // now most boards are slow
      {"/dev/ttyUSB2", {16000}, {16000}, std::nullopt},
      // A device that takes 30 ms to store a page on a quick line: only the
      // page answers are slow.
      {"/dev/ttyUSB3", {700}, {700, 30500, 30400, 30600}, std::nullopt},
      // One run's only version answer read late by a busy computer, every
      // page answer quick: no adapter holds them.
      {"/dev/ttyUSB4", {12000}, {12000, 900, 800, 1000}, std::nullopt},
  };
  SlowAdapterWatch watch;
  for (std::size_t i = 0; i < shift.size(); ++i) {
    EXPECT_EQ(watch.Note(shift[i].Port, board(shift[i].WithoutWork), board(shift[i].All)), shift[i].Hint)
        << "board " << i + 1;
  }
}

// A child process that holds the pty's slave side open, as a terminal
// program or a modem prober would: /proc must name it.
class HeldPtyTest : public ::testing::Test {
 protected:
  test::PtyPair pty_;
};

TEST_F(HeldPtyTest, ProcGivesTheHoldersPidAndName) {
  const test::DeviceHolder holder(pty_.Path(), false);
  ASSERT_TRUE(holder.Started());
  const PortFacts facts = GatherPortFacts(pty_.Path());
  EXPECT_EQ(facts.Device, pty_.Path());
  struct stat node {};
  ASSERT_EQ(::stat(pty_.Path().c_str(), &node), 0);
  ASSERT_EQ(facts.DeviceNumber, static_cast<std::uint64_t>(node.st_rdev));
  ASSERT_TRUE(facts.Access.Known);
  EXPECT_EQ(facts.Access.Mode, node.st_mode & 0777u);

  const std::vector<const ProcessInfo*> holders = ProcessesHolding(facts);
  // The test program holds the slave too, but this process is never listed.
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0]->Pid, holder.Pid());
  EXPECT_EQ(holders[0]->Name, "sleep");
  const std::string text = Joined(ExplainPortFailure(kNothingAnswered, facts));
  EXPECT_NE(text.find("vireo-boot: " + pty_.Path() + " is held by PID " + std::to_string(holder.Pid()) + " (sleep)\n"),
            std::string::npos)
      << text;
}

TEST_F(HeldPtyTest, ALinkToTheDeviceLeadsToTheSameHolder) {
  const test::DeviceHolder holder(pty_.Path(), false);
  ASSERT_TRUE(holder.Started());
  char folder[] = "/tmp/vireo-diag-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string link = std::string(folder) + "/by-id-link";
  ASSERT_EQ(::symlink(pty_.Path().c_str(), link.c_str()), 0);
  const PortFacts facts = GatherPortFacts(link);
  ::unlink(link.c_str());
  ::rmdir(folder);
  const std::vector<const ProcessInfo*> holders = ProcessesHolding(facts);
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0]->Pid, holder.Pid());
}

TEST_F(HeldPtyTest, NobodyHoldsAClosedDevice) {
  // Nothing but this process has the pty open.
  EXPECT_TRUE(ProcessesHolding(GatherPortFacts(pty_.Path())).empty());
}

}  // namespace
}  // namespace vireo
