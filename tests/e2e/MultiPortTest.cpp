// vireo-boot on a production line's fixture: several simulated devices on
// their own pseudo-terminals, one run of the real program for all of them,
// each device with a fault of its own.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "devsim/FaultPlan.h"
#include "devsim/Record.h"
#include "devsim/Simulator.h"
#include "support/ChildProcess.h"
#include "support/PackageBuilder.h"
#include "support/PtyPair.h"
#include "support/RunProgram.h"
#include "e2e/VireoBootProgram.h"
#include "support/TempDir.h"
#include "support/TerminalText.h"

namespace vireo {
namespace {

using test::Bytes;
using test::PackageBuilder;
using Lines = std::vector<std::string>;
using Json = nlohmann::json;

using test::VireoBoot;

// Flash: 5 pages of 128 bytes; EEPROM: 1 page of 16; flash_rbf: 1 page of 256.
Bytes Flash() {
  Bytes b(600);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}
Bytes FixturePackage() {
  return PackageBuilder().Header(5, 128, 16, 256).Region(0x01, Flash()).Region(0x02, Bytes(16, 0x5A))
      .Region(0x03, Bytes(40, 0x33)).Trailer().Build();
}

// What a device of the fixture does wrong, and what its run must then show.
struct DeviceCase {
  std::string Name;
  std::vector<std::string> Faults;
  std::string Outcome;      // the summary's outcome
  std::string Regions;      // regions sent, as the summary shows them
  int FailedAttempts;
  std::string LastLogLine;  // before "Port disconnected."
  bool Restarted;
};

const std::vector<DeviceCase> kFixture = {
    {"Clean", {}, "succeeded", "3/3", 0, "Upgrade completed.", true},
    {"ChecksumRefusedOnce", {"flash:2:1=nak-checksum"}, "succeeded", "3/3", 1, "Upgrade completed.", true},
    {"AnswerLostTwice", {"eeprom:0:1-2=no-answer"}, "succeeded", "3/3", 2, "Upgrade completed.", true},
    {"PageNumberRefused", {"flash:3:*=nak-page"}, "failed", "0/3", 0, "Flash sending error.", false},
};

class MultiPortTest : public ::testing::Test {
 protected:
  // One simulated device for each list of faults.
  void StartDevices(const std::vector<std::vector<std::string>>& faults) {
    for (const std::vector<std::string>& deviceFaults : faults) {
      devsim::SimulatorOptions options;
      for (const std::string& f : deviceFaults) options.Faults.push_back(devsim::ParseFault(f));
      sims_.push_back(std::make_unique<devsim::Simulator>(options));
      sims_.back()->Start();
    }
  }
  void StartDevices(const std::vector<DeviceCase>& cases) {
    std::vector<std::vector<std::string>> faults;
    for (const DeviceCase& c : cases) faults.push_back(c.Faults);
    StartDevices(faults);
  }
  ~MultiPortTest() override {
    for (auto& sim : sims_) sim->Stop();
  }
  std::vector<std::string> PortArgs() const {
    std::vector<std::string> args;
    for (const auto& sim : sims_) args.insert(args.end(), {"--port", sim->SlavePath()});
    return args;
  }
  std::vector<std::string> Args(std::vector<std::string> head) const {
    for (const std::string& a : PortArgs()) head.push_back(a);
    return head;
  }
  const std::string& Port(std::size_t i) const { return sims_[i]->SlavePath(); }

  test::TempDir dir_;
  std::vector<std::unique_ptr<devsim::Simulator>> sims_;
};

// The lines of one port, without their prefix, in order.
Lines LinesOfPort(const Lines& out, const std::string& port) {
  Lines mine;
  const std::string prefix = port + ": ";
  for (const std::string& line : out) {
    if (line.rfind(prefix, 0) == 0) mine.push_back(line.substr(prefix.size()));
  }
  return mine;
}

// The single-port run's lines of the device stage, for the fixture package
// with a device that accepts every page at once.
Lines CleanDeviceStage(const std::string& port) {
  Lines lines = {"Connecting....", "Connected.", "Port: " + port, "Baudrate: 9600", "Reading protocol version...",
                 "Protokol version: 5.", "Switching to 115200...", "Connected.", "Port: " + port, "Baudrate: 115200",
                 "Flash sending...", "   The size of the data to be transmitted.: 600.", "   Number of pages to send: 5."};
  for (int p = 1; p <= 5; ++p) {
    lines.insert(lines.end(), {"   Sending page: " + std::to_string(p) + "/5...", "      Wwaiting for confirmation...",
                               "   Page sent successfully."});
  }
  lines.insert(lines.end(), {"Flash sending is completed successfully...", "Eeprom sending...",
                             "   The size of the data to be transmitted.: 16.", "   Number of pages to send: 1.",
                             "   Sending page: 1/1...", "      Wwaiting for confirmation...", "   Page sent successfully.",
                             "Eeprom sending is completed successfully...", "Flash_rbf sending...",
                             "   The size of the data to be transmitted.: 40.", "   Number of pages to send: 1.",
                             "   Sending page: 1/1...", "      Wwaiting for confirmation...", "   Page sent successfully.",
                             "Device restart ...", "Upgrade completed.", "Port disconnected."});
  return lines;
}

TEST_F(MultiPortTest, FourDevicesOneFailingEachWithItsOwnRecordAndASummary) {
  StartDevices(kFixture);
  const std::string package = dir_.Write("fixture.fw", FixturePackage());
  const test::ProgramRun run = VireoBoot(Args({"upgrade", package}));
  EXPECT_EQ(run.Status, 1) << run.Err;
  const Lines out = test::LinesOf(run.Out);

  // The package is read once, before any device, without a prefix.
  ASSERT_GE(out.size(), 6u);
  EXPECT_EQ(Lines(out.begin(), out.begin() + 6),
            (Lines{"Reading file...", "The file size was read: " + std::to_string(FixturePackage().size()) + " bytes.",
                   "DeviceID: 5 (05).", "Flash page size: 128.", "EEPROM page size: 16.", "FlashRbf page size: 256."}));

  // The clean device's lines are the single-port log, in order, each prefixed.
  EXPECT_EQ(LinesOfPort(out, Port(0)), CleanDeviceStage(Port(0)));

  for (std::size_t i = 0; i < kFixture.size(); ++i) {
    const DeviceCase& c = kFixture[i];
    SCOPED_TRACE(c.Name);
    const Lines mine = LinesOfPort(out, Port(i));
    ASSERT_GE(mine.size(), 2u);
    EXPECT_EQ(mine[mine.size() - 2], c.LastLogLine);
    EXPECT_EQ(mine.back(), "Port disconnected.");

    // The device's own record: every region whole on the devices that
    // succeeded, no restart on the one that failed.
    EXPECT_EQ(sims_[i]->WaitForRestart(std::chrono::seconds(c.Restarted ? 5 : 0)), c.Restarted);
    const devsim::Record record = sims_[i]->Record();
    if (c.Restarted) {
      ASSERT_NE(record.LastRegion(blcCmdWriteFlash), nullptr);
      // 600 bytes (a multiple of 8, so no fill in the package), then the
      // page transfer's zeros up to whole pages.
      Bytes expected = Flash();
      expected.resize(640, 0x00);
      EXPECT_EQ(record.LastRegion(blcCmdWriteFlash)->Bytes, expected);
      EXPECT_EQ(record.LastRegion(blcCmdWriteEeprom)->Bytes, Bytes(16, 0x5A));
    } else {
      EXPECT_EQ(record.Count(devsim::Outcome::Restart), 0u);
      EXPECT_EQ(record.Count(devsim::Outcome::NakPage), 1u);
    }
  }

  // The summary: a header, one row a port in the order given, the verdict.
  const auto head = std::find_if(out.begin(), out.end(), [](const std::string& l) { return l.rfind("Port ", 0) == 0; });
  ASSERT_NE(head, out.end()) << run.Out;
  EXPECT_EQ(*(head - 1), "");
  ASSERT_EQ(out.end() - head, static_cast<std::ptrdiff_t>(kFixture.size() + 2)) << run.Out;
  for (std::size_t i = 0; i < kFixture.size(); ++i) {
    std::istringstream row(*(head + 1 + static_cast<std::ptrdiff_t>(i)));
    std::string port, outcome, regions;
    int attempts = -1;
    double seconds = -1;
    row >> port >> outcome >> regions >> attempts >> seconds;
    EXPECT_EQ(port, Port(i));
    EXPECT_EQ(outcome, kFixture[i].Outcome) << kFixture[i].Name;
    EXPECT_EQ(regions, kFixture[i].Regions) << kFixture[i].Name;
    EXPECT_EQ(attempts, kFixture[i].FailedAttempts) << kFixture[i].Name;
    EXPECT_GE(seconds, 0.0);
  }
  EXPECT_EQ(out.back(), "3 of 4 devices succeeded; failed: " + Port(3) + ".");
  // Why the failing port failed is the log's; stderr has nothing to add for a refused page.
  EXPECT_TRUE(run.Err.empty()) << run.Err;
}

TEST_F(MultiPortTest, FontToThreeDevicesAtOnce) {
  StartDevices(std::vector<std::vector<std::string>>{{}, {"flash:1600:1=damaged"}, {"flash:1582:1=nak-checksum"}});
  const test::ProgramRun run = VireoBoot(Args({"fonts", VIREO_SOURCE_DIR "/samples/font-dejavu-mono.bmp"}));
  EXPECT_EQ(run.Status, 0) << run.Err;
  const Lines out = test::LinesOf(run.Out);
  for (std::size_t i = 0; i < 3; ++i) {
    const Lines mine = LinesOfPort(out, Port(i));
    ASSERT_GE(mine.size(), 2u);
    EXPECT_EQ(mine[mine.size() - 2], "Fonts sending is completed successfully.");
    const devsim::Record record = sims_[i]->Record();
    ASSERT_NE(record.LastRegion(blcCmdWriteFlash), nullptr);
    EXPECT_EQ(record.LastRegion(blcCmdWriteFlash)->Pages, 62u);
  }
  EXPECT_EQ(out.back(), "3 of 3 devices succeeded.");
}

// A device whose adapter is pulled out mid-transfer fails alone: the other
// goes on to its restart, and stderr says which port went away.
TEST_F(MultiPortTest, LostDeviceDoesNotStopTheOther) {
  StartDevices(std::vector<std::vector<std::string>>{{"flash:1:1=vanish"}, {}});
  const std::string package = dir_.Write("fixture.fw", FixturePackage());
  const test::ProgramRun run = VireoBoot(Args({"upgrade", package}));
  EXPECT_EQ(run.Status, 1);
  const Lines out = test::LinesOf(run.Out);
  const Lines lost = LinesOfPort(out, Port(0));
  ASSERT_GE(lost.size(), 2u);
  EXPECT_EQ(lost[lost.size() - 2], "Flash sending error.");
  EXPECT_EQ(LinesOfPort(out, Port(1)), CleanDeviceStage(Port(1)));
  EXPECT_TRUE(sims_[1]->WaitForRestart(std::chrono::seconds(5)));
  EXPECT_NE(run.Err.find("vireo-boot: port " + Port(0)), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("hint: the device went away"), std::string::npos) << run.Err;
  EXPECT_EQ(out.back(), "1 of 2 devices succeeded; failed: " + Port(0) + ".");
}

// Ctrl-C stops every port before its next page; none is restarted.
TEST_F(MultiPortTest, SigintStopsEveryPort) {
  for (int i = 0; i < 2; ++i) {
    devsim::SimulatorOptions options;
    options.EmulateLineTime = true;
    // The answer to page 4 is lost: the run sits in its wait, mid-region.
    options.Faults.push_back(devsim::ParseFault("flash:3:1=no-answer"));
    sims_.push_back(std::make_unique<devsim::Simulator>(options));
    sims_.back()->Start();
  }
  const std::string package = dir_.Write("fixture.fw", FixturePackage());
  std::vector<std::string> args = Args({"upgrade", package});
  test::ChildProcess boot(VIREO_BOOT, args, dir_.Path() + "/boot-err");
  ASSERT_TRUE(boot.WaitForLine(Port(1) + ":    Sending page: 2/5...")) << boot.Out() << boot.Err();
  boot.Signal(SIGINT);
  EXPECT_EQ(boot.Wait(), 130) << boot.Err();
  const Lines out = test::LinesOf(boot.Out());
  for (std::size_t i = 0; i < 2; ++i) {
    const Lines mine = LinesOfPort(out, Port(i));
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(mine.back(), "Port disconnected.");
    EXPECT_EQ(std::count(mine.begin(), mine.end(), "Upgrade completed."), 0);
    EXPECT_EQ(sims_[i]->Record().Count(devsim::Outcome::Restart), 0u);
  }
  EXPECT_NE(boot.Err().find("interrupted by SIGINT"), std::string::npos) << boot.Err();
}

// On a terminal, stderr carries one bar a port, redrawn in place and erased
// at the end; stdout stays plain lines. --quiet draws none.
class ProgressBarTest : public MultiPortTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ProgressBarTest, OneBarAPortOnATerminal) {
  const bool quiet = GetParam();
  StartDevices(std::vector<std::vector<std::string>>(2));
  const std::string package = dir_.Write("fixture.fw", FixturePackage());
  test::PtyPair terminal;
  std::string command = test::ShellQuote(VIREO_BOOT);
  for (const std::string& arg : Args({"upgrade", package})) command += " " + test::ShellQuote(arg);
  if (quiet) command += " --quiet";
  command += " 2>" + test::ShellQuote(terminal.Path()) + " </dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(WEXITSTATUS(::pclose(pipe)), 0);
  const Bytes drawn = terminal.Receive(1 << 20, std::chrono::milliseconds(300));
  const std::string text(drawn.begin(), drawn.end());

  EXPECT_EQ(out.find('\033'), std::string::npos);
  if (quiet) {
    EXPECT_TRUE(text.empty()) << text;
    return;
  }
  // Each port's line: its name, padded to the longest, and its bar.
  const std::size_t width = std::max(Port(0).size(), Port(1).size());
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string name = Port(i) + std::string(width - Port(i).size() + 1, ' ');
    EXPECT_NE(text.find(name + "[############..................] flash 3/5"), std::string::npos) << text;
    EXPECT_NE(text.find(name + "[..............................] flash_rbf 1/1"), std::string::npos) << text;
  }
  // Up two lines and erased, before every log line and at the end.
  const std::string erase = "\033[2A\r\033[J";
  ASSERT_GE(text.size(), erase.size());
  EXPECT_EQ(text.substr(text.size() - erase.size()), erase);
}

INSTANTIATE_TEST_SUITE_P(Quiet, ProgressBarTest, ::testing::Bool());

// A terminal narrower than a bar: every line drawn is cut to the terminal's
// width less one column, so no bar wraps and no redraw leaves copies behind.
TEST_F(MultiPortTest, BarsFitANarrowTerminal) {
  StartDevices(std::vector<std::vector<std::string>>(2));
  const std::string package = dir_.Write("fixture.fw", FixturePackage());
  test::PtyPair terminal;
  constexpr int kColumns = 40;
  ASSERT_TRUE(terminal.SetColumns(kColumns));
  std::string command = test::ShellQuote(VIREO_BOOT);
  for (const std::string& arg : Args({"upgrade", package})) command += " " + test::ShellQuote(arg);
  command += " 2>" + test::ShellQuote(terminal.Path()) + " </dev/null >/dev/null";
  const test::ProgramRun run = test::RunProgram("/bin/sh", {"-c", command});
  EXPECT_EQ(run.Status, 0) << run.Out;
  const Bytes drawn = terminal.Receive(1 << 20, std::chrono::milliseconds(300));
  const std::vector<std::string> shown = test::ShownLines(std::string(drawn.begin(), drawn.end()));
  std::size_t bars = 0;
  for (const std::string& line : shown) {
    EXPECT_LT(line.size(), static_cast<std::size_t>(kColumns)) << line;
    if (line.find(" [") != std::string::npos) ++bars;
  }
  EXPECT_GE(bars, 2u);
}

// Refusals before any device is touched: nothing reaches any device.
struct RefusalCase {
  std::string Name;
  bool RepeatFirstPort;
  bool HoldSecondPort;
  bool BadPackage;
  int Status;
  std::string OnStderr;
};

class MultiPortRefusalTest : public MultiPortTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(MultiPortRefusalTest, NothingReachesAnyDevice) {
  const RefusalCase& c = GetParam();
  StartDevices(std::vector<std::vector<std::string>>(3));
  const std::string package = dir_.Write("p.fw", c.BadPackage ? Bytes{0x04} : FixturePackage());
  std::vector<std::string> args = Args({"upgrade", package});
  if (c.RepeatFirstPort) args.insert(args.end(), {"--port", Port(0)});
  int held = -1;
  if (c.HoldSecondPort) {
    // Another program holds the port as serial tools do: an flock on the device.
    held = ::open(Port(1).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  }
  const test::ProgramRun run = VireoBoot(args);
  if (held >= 0) ::close(held);
  EXPECT_EQ(run.Status, c.Status);
  EXPECT_NE(run.Err.find(c.OnStderr), std::string::npos) << run.Err;
  EXPECT_EQ(run.Out.find("Connecting...."), std::string::npos) << run.Out;
  for (const auto& sim : sims_) EXPECT_EQ(sim->BytesIn(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, MultiPortRefusalTest,
    ::testing::Values(RefusalCase{"SamePortTwice", true, false, false, 2, "is given twice"},
                      RefusalCase{"PortHeldByAnotherProgram", false, true, false, 2, "is held by another program"},
                      RefusalCase{"PackageErrorOpensNoPort", false, false, true, 3, ""}),
    [](const auto& info) { return info.param.Name; });

// ---------------------------------------------------------------------------
// --json: every line of stdout is one JSON object.

std::vector<Json> EventsOf(const std::string& out) {
  std::vector<Json> events;
  for (const std::string& line : test::LinesOf(out)) {
    events.push_back(Json::parse(line));  // throws, and fails the test, on anything else
    EXPECT_TRUE(events.back().contains("event")) << line;
    EXPECT_TRUE(events.back()["time"].is_number()) << line;
  }
  return events;
}

std::vector<Json> Only(const std::vector<Json>& events, const std::string& kind, const Json& port = Json()) {
  std::vector<Json> picked;
  for (const Json& e : events) {
    if (e["event"] == kind && (port.is_null() || e["port"] == port)) picked.push_back(e);
  }
  return picked;
}

TEST_F(MultiPortTest, JsonEventsCarryTheLogTheProgressAndEachResult) {
  const std::vector<DeviceCase> cases = {kFixture[1], kFixture[3]};
  StartDevices(cases);
  const std::string package = dir_.Write("fixture.fw", FixturePackage());
  const test::ProgramRun run = VireoBoot(Args({"upgrade", package, "--json"}));
  EXPECT_EQ(run.Status, 1) << run.Err;
  const std::vector<Json> events = EventsOf(run.Out);

  // The file's lines belong to no port.
  const std::vector<Json> logs = Only(events, "log");
  ASSERT_FALSE(logs.empty());
  EXPECT_TRUE(logs[0]["port"].is_null());
  EXPECT_EQ(logs[0]["line"], "Reading file...");

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].Name);
    // The same lines as the text log, in order.
    Lines lines;
    double last = 0;
    for (const Json& e : Only(events, "log", Port(i))) {
      lines.push_back(e["line"]);
      EXPECT_GE(e["time"].get<double>(), last);
      last = e["time"];
    }
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], cases[i].LastLogLine);

    // Progress: the flash pages in order, a resent page shown again.
    std::vector<int> flashPages;
    for (const Json& e : Only(events, "progress", Port(i))) {
      if (e["region"] == "flash") {
        EXPECT_EQ(e["pages"], 5);
        flashPages.push_back(e["page"]);
      }
    }
    if (cases[i].Restarted) {
      EXPECT_EQ(flashPages, (std::vector<int>{1, 2, 3, 3, 4, 5}));
    } else {
      EXPECT_EQ(flashPages, (std::vector<int>{1, 2, 3, 4}));
    }

    const std::vector<Json> results = Only(events, "result", Port(i));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["outcome"], cases[i].Outcome);
    EXPECT_EQ(results[0]["exit"], cases[i].Restarted ? 0 : 1);
    EXPECT_EQ(results[0]["meaning"], cases[i].Restarted ? "done" : "the port or the device failed");
    EXPECT_EQ(results[0]["failed_attempts"], cases[i].FailedAttempts);
    EXPECT_EQ(results[0]["regions_sent"], cases[i].Restarted ? 3 : 0);
    EXPECT_EQ(results[0]["regions"], 3);
    EXPECT_GE(results[0]["seconds"].get<double>(), 0.0);
  }
  ASSERT_EQ(events.back()["event"], "end");
  EXPECT_EQ(events.back()["exit"], 1);
}

TEST_F(MultiPortTest, JsonOnOnePortIsTheSameRunAsEvents) {
  StartDevices({kFixture[0]});
  const std::string package = dir_.Write("fixture.fw", FixturePackage());
  const test::ProgramRun run = VireoBoot(Args({"upgrade", package, "--json"}));
  EXPECT_EQ(run.Status, 0) << run.Err;
  const std::vector<Json> events = EventsOf(run.Out);
  Lines lines;
  for (const Json& e : Only(events, "log", Port(0))) lines.push_back(e["line"]);
  EXPECT_EQ(lines, CleanDeviceStage(Port(0)));
  EXPECT_EQ(Only(events, "result").size(), 1u);
  EXPECT_EQ(events.back()["exit"], 0);
}

TEST(PortsJson, OneEventAPortThenTheEnd) {
  const test::ProgramRun run = VireoBoot({"ports", "--json"});
  EXPECT_EQ(run.Status, 0);
  const std::vector<Json> events = EventsOf(run.Out);
  ASSERT_FALSE(events.empty());
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "port");
    EXPECT_TRUE(events[i]["port"].is_string());
    EXPECT_TRUE(events[i]["device"].is_string());
    EXPECT_TRUE(events[i]["description"].is_string());
  }
  EXPECT_EQ(events.back(), (Json{{"event", "end"}, {"time", 0.0}, {"outcome", "succeeded"}, {"exit", 0}, {"meaning", "done"}}));
}

struct InspectJsonCase {
  std::string Name;
  Bytes File;
  int Exit;
  Json Package;  // null: no package event (the file was not read)
};

void PrintTo(const InspectJsonCase& c, std::ostream* os) { *os << c.Name; }

class InspectJsonTest : public ::testing::TestWithParam<InspectJsonCase> {};

TEST_P(InspectJsonTest, ShowsHeaderRegionSizesAndCrc) {
  const InspectJsonCase& c = GetParam();
  test::TempDir dir;
  const std::string path = c.File.empty() ? dir.Path() + "/missing.fw" : dir.Write("p.fw", c.File);
  const test::ProgramRun run = VireoBoot({"inspect", path, "--json"});
  EXPECT_EQ(run.Status, c.Exit);
  const std::vector<Json> events = EventsOf(run.Out);
  ASSERT_FALSE(events.empty());
  const std::vector<Json> package = Only(events, "package");
  if (c.Package.is_null()) {
    EXPECT_TRUE(package.empty());
  } else {
    ASSERT_EQ(package.size(), 1u);
    for (const auto& [key, value] : c.Package.items()) EXPECT_EQ(package[0][key], value) << key;
  }
  EXPECT_EQ(events.back()["event"], "end");
  EXPECT_EQ(events.back()["exit"], c.Exit);
}

INSTANTIATE_TEST_SUITE_P(
    Packages, InspectJsonTest,
    ::testing::Values(
        InspectJsonCase{"WorkedExample", test::ExamplePackage(), 0,
                        Json{{"device_id", 5},
                             {"page_sizes", {{"flash", 128}, {"eeprom", 16}, {"flash_rbf", 256}}},
                             {"region_sizes", {{"flash", 8}, {"eeprom", 8}, {"flash_rbf", 0}}},
                             {"size", 45},
                             {"crc32", "B8F099FD"}}},
        InspectJsonCase{"NoTrailer", PackageBuilder().Header(7, 64, 8, 8).Region(0x03, Bytes(9, 1)).Build(), 0,
                        Json{{"device_id", 7}, {"region_sizes", {{"flash", 0}, {"eeprom", 0}, {"flash_rbf", 16}}},
                             {"crc32", nullptr}}},
        InspectJsonCase{"CrcMismatch", [] { Bytes b = test::ExamplePackage(); b.back() = 0xB9; return b; }(), 3,
                        Json{{"crc32", nullptr}}},
        InspectJsonCase{"Missing", {}, 3, Json()}),
    [](const auto& info) { return info.param.Name; });

}  // namespace
}  // namespace vireo
