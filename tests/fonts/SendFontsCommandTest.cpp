// The Send fonts command, run in-process against the simulated device on a
// pseudo-terminal: its log lines, its dialog, and the pages the device stores.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <functional>
#include <vector>

#include "devsim/FaultPlan.h"
#include "devsim/Simulator.h"
#include "fonts/FontSheet.h"
#include "fonts/SendFontsCommand.h"
#include "serial/Tcomsocket.h"
#include "serial/TickClock.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/TempDir.h"
#include "upgrade/BootFrame.h"
#include "upgrade/CommandContext.h"
#include "base/Exception.h"
#include "base/RegionBuffer.h"

namespace vireo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

const std::string kSample = VIREO_SOURCE_DIR "/samples/font-dejavu-mono.bmp";

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The timed mode's waits take no real time: the clock moves forward by the
// time asked for, and `whileAsleep` stands for the line time passing (the
// test waits there until the device has taken in what was written).
class SkippingClock : public TickClock {
 public:
  std::uint32_t GetTickCount() override { return now_; }
  void Sleep(std::uint32_t ms) override {
    now_ += ms;
    ++sleeps;
    if (whileAsleep) whileAsleep();
  }
  int sleeps = 0;
  std::function<void()> whileAsleep;

 private:
  std::uint32_t now_ = 1000;
};

// The programming device is chosen after the file: a host whose mode turns
// to `modeAfterDialog` as the dialog closes.
class SwitchingHost : public test::RecordingHost {
 public:
  bool modeAfterDialog = true;
  std::optional<std::string> ChooseFile(const FileDialogOptions& options) override {
    auto answer = RecordingHost::ChooseFile(options);
    Confirmed = modeAfterDialog;
    return answer;
  }
};

struct SendFontsFixture : testing::Test {
  test::TempDir dir;
  SwitchingHost host;
  TCOMSocket port;
  SkippingClock clock;
  CommandContext ctx{host, port, clock};
  SendFontsCommand command;

  CommandResult Run(const std::string& file) {
    host.DialogAnswers.push_back(file);
    const CommandResult result = command.Button1Click(ctx);
    EXPECT_FALSE(port.IsOpen()) << "the port was left open";
    return result;
  }
};

// The glyph stream as the device must store it: 62 pages of 264 bytes, the
// last one filled up with zero bytes.
Bytes ExpectedFontPages() {
  RegionBuffer stream;
  ConvertFontSheet(ReadFile(kSample), stream);
  Bytes pages = stream.Bytes();
  pages.resize(62 * 264, 0x00);
  return pages;
}

struct ModeCase {
  const char* name;
  bool confirmed;
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class SendFontsToDevice : public SendFontsFixture, public testing::WithParamInterface<ModeCase> {};

TEST_P(SendFontsToDevice, DeviceStoresTheGlyphStreamInPages1582To1643) {
  devsim::SimulatorOptions options;
  options.PageSize[blcCmdWriteFlash] = 264;
  options.TimedAdapter = !GetParam().confirmed;
  devsim::Simulator sim(options);
  sim.Start();
  host.Port = sim.SlavePath();
  host.Confirmed = !GetParam().confirmed;  // the mode is read after the dialog
  host.modeAfterDialog = GetParam().confirmed;

  auto stored = [](const devsim::Record& r) {
    return std::count_if(r.Requests.begin(), r.Requests.end(),
                         [](const auto& q) { return q.Result == devsim::Outcome::Accepted; });
  };
  // Nothing is read back in timed mode: without its wait, the port would be
  // closed while the last page is still on its way.
  int waited = 0;
  clock.whileAsleep = [&] {
    ++waited;
    EXPECT_TRUE(sim.WaitUntil([&](const devsim::Record& r) { return stored(r) >= waited; }, std::chrono::seconds(20)))
        << "page " << waited << " did not arrive";
  };

  ASSERT_EQ(Run(kSample), CommandResult::Succeeded);
  sim.Stop();
  const devsim::Record record = sim.Record();

  ASSERT_EQ(record.Requests.size(), 62u);
  for (std::size_t i = 0; i < 62; ++i) {
    const auto& request = record.Requests[i];
    EXPECT_EQ(request.Code, blcCmdWriteFlash);
    EXPECT_EQ(request.Page, 1582 + i);
    EXPECT_EQ(request.Attempt, 1u);
    EXPECT_EQ(request.Speed, 9600u);
    EXPECT_EQ(request.Result, devsim::Outcome::Accepted) << "page " << request.Page;
  }
  const devsim::RegionImage* font = record.LastRegion(blcCmdWriteFlash);
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(font->FirstPage, 1582);
  EXPECT_EQ(font->PageSize, 264u);
  EXPECT_EQ(font->Pages, 62u);
  const Bytes want = ExpectedFontPages();
  EXPECT_EQ(font->Bytes, want);
  EXPECT_TRUE(std::all_of(font->Bytes.end() - 48, font->Bytes.end(), [](std::uint8_t b) { return b == 0; }));

  const auto waiting = std::count(host.Lines.begin(), host.Lines.end(), "      Wwaiting for confirmation...");
  EXPECT_EQ(waiting, GetParam().confirmed ? 62 : 0);
  EXPECT_EQ(std::count(host.Lines.begin(), host.Lines.end(), "   Page sent successfully."), 62);
  EXPECT_EQ(clock.sleeps, GetParam().confirmed ? 0 : 62) << "timed mode waits once per page";
  EXPECT_EQ(host.ProgressMax, 62);
}

INSTANTIATE_TEST_SUITE_P(Modes, SendFontsToDevice,
                         testing::Values(ModeCase{"Confirmed", true}, ModeCase{"Timed", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The whole log of a command, the page transfer's own lines (three blanks in)
// standing in for "..." below.
struct LogCase {
  const char* name;
  enum { Sample, Short, Missing } file;
  bool device;            // the simulated device is on the port
  const char* fault;      // injected into the device's answers, or nullptr
  const char* speed;
  CommandResult result;
  Lines log;              // "%s" in "Port: %s" and "%s" of errors filled in below
};
void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

const LogCase kLogCases[] = {
    {"Sent", LogCase::Sample, true, nullptr, "9600", CommandResult::Succeeded,
     {"Reading a file...", "The file size was read: 74518 bytes.", "Connecting....", "Connected.", "Port: %s",
      "Baudrate: 9600", "Fonts sending...", "...", "Fonts sending is completed successfully.", "Port disconnected."}},
    {"SpeedTextNotANumberConnectsAt9600", LogCase::Sample, true, nullptr, "fast", CommandResult::Succeeded,
     {"Reading a file...", "The file size was read: 74518 bytes.", "Connecting....", "Connected.", "Port: %s",
      "Baudrate: 9600", "Fonts sending...", "...", "Fonts sending is completed successfully.", "Port disconnected."}},
    {"SentAt115200", LogCase::Sample, true, nullptr, "115200", CommandResult::Succeeded,
     {"Reading a file...", "The file size was read: 74518 bytes.", "Connecting....", "Connected.", "Port: %s",
      "Baudrate: 115200", "Fonts sending...", "...", "Fonts sending is completed successfully.",
      "Port disconnected."}},
    {"TransferFailed", LogCase::Sample, true, "flash:1600:1=nak-page", "9600", CommandResult::DeviceFailed,
     {"Reading a file...", "The file size was read: 74518 bytes.", "Connecting....", "Connected.", "Port: %s",
      "Baudrate: 9600", "Fonts sending...", "...", "Fonts sending error.", "Port disconnected."}},
    {"ConnectFailed", LogCase::Sample, false, nullptr, "9600", CommandResult::DeviceFailed,
     {"Reading a file...", "The file size was read: 74518 bytes.", "Connecting....", "Port disconnected."}},
    {"FileTooShort", LogCase::Short, true, nullptr, "9600", CommandResult::FileError,
     {"Reading a file...", "The file size was read: 74517 bytes.", "Error: [Stream read error]."}},
    {"FileNotOpened", LogCase::Missing, true, nullptr, "9600", CommandResult::FileError,
     {"Reading a file...", "Error: [Cannot open file %s]."}},
};

class SendFontsLog : public SendFontsFixture, public testing::WithParamInterface<LogCase> {};

TEST_P(SendFontsLog, LinesInOrder) {
  const LogCase& c = GetParam();
  devsim::SimulatorOptions options;
  options.PageSize[blcCmdWriteFlash] = 264;
  if (c.fault != nullptr) options.Faults.push_back(devsim::ParseFault(c.fault));
  devsim::Simulator sim(options);
  sim.Start();
  host.Port = c.device ? sim.SlavePath() : dir.Path() + "/no-such-port";
  host.Speed = c.speed;

  std::string file = kSample;
  if (c.file == LogCase::Short) {
    Bytes bytes = ReadFile(kSample);
    bytes.pop_back();
    file = dir.Write("short.bmp", bytes);
  } else if (c.file == LogCase::Missing) {
    file = dir.Path() + "/missing.bmp";
  }
  EXPECT_EQ(Run(file), c.result);

  Lines want;
  for (std::string line : c.log) {
    if (line == "Port: %s") line = "Port: " + host.Port;
    if (line == "Error: [Cannot open file %s].") line = "Error: [Cannot open file " + file + "].";
    want.push_back(line);
  }
  // The page transfer's lines, all indented, stand where "..." is.
  Lines got;
  for (const std::string& line : host.Lines) {
    const bool transfer = line.rfind("   ", 0) == 0;
    if (!transfer) {
      got.push_back(line);
    } else if (got.empty() || got.back() != "...") {
      got.push_back("...");
    }
  }
  EXPECT_EQ(got, want);

  const devsim::Record record = sim.Record();
  if (c.result == CommandResult::FileError || !c.device) {
    EXPECT_TRUE(record.Requests.empty()) << "the device was written to";
  }
  if (c.fault != nullptr) {
    // Page 1600 is refused with its page number: no second attempt, nothing after it.
    ASSERT_FALSE(record.Requests.empty());
    EXPECT_EQ(record.Requests.back().Page, 1600);
    EXPECT_EQ(record.Requests.size(), 1600u - 1582u + 1u);
    EXPECT_EQ(host.Lines[host.Lines.size() - 3], "      Page number error.");
  }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, SendFontsLog, testing::ValuesIn(kLogCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendFontsFixture, DialogStartsFromTheLastConfirmedName) {
  const std::string missing = dir.Path() + "/fonts/missing.bmp";
  EXPECT_EQ(Run(missing), CommandResult::FileError);
  EXPECT_EQ(command.LastFontFileName, missing);

  host.DialogAnswers.push_back(std::nullopt);  // cancelled: nothing logged, name kept
  const std::size_t linesBefore = host.Lines.size();
  EXPECT_EQ(command.Button1Click(ctx), CommandResult::Cancelled);
  EXPECT_EQ(host.Lines.size(), linesBefore);
  EXPECT_EQ(command.LastFontFileName, missing);

  ASSERT_EQ(host.Dialogs.size(), 2u);
  const FileDialogOptions& first = host.Dialogs[0];
  EXPECT_EQ(first.Title, "Open font");
  EXPECT_EQ(first.Filter, "Font files *.bmp|*.bmp|All files|*.*");
  EXPECT_EQ(first.DefaultExt, ".bmp");
  EXPECT_EQ(first.InitialDir, "");
  EXPECT_EQ(first.FileName, "");
  EXPECT_EQ(host.Dialogs[1].InitialDir, dir.Path() + "/fonts/");
  EXPECT_EQ(host.Dialogs[1].FileName, missing);
}

// A host whose log fails once, on a chosen line.
class FailingLogHost : public test::RecordingHost {
 public:
  std::string failOn;
  void AppendLog(const std::string& line) override {
    if (line == failOn) {
      failOn.clear();
      throw Exception("log failed");
    }
    RecordingHost::AppendLog(line);
  }
};

TEST(SendFontsException, AnExceptionWithThePortOpenClosesIt) {
  devsim::Simulator sim(devsim::SimulatorOptions{});
  sim.Start();
  FailingLogHost host;
  host.Port = sim.SlavePath();
  host.failOn = "Fonts sending...";
  host.DialogAnswers.push_back(kSample);
  TCOMSocket port;
  SkippingClock clock;
  CommandContext ctx{host, port, clock};
  SendFontsCommand command;
  EXPECT_EQ(command.Button1Click(ctx), CommandResult::FileError);
  EXPECT_EQ(host.Lines.back(), "Error: [log failed].");
  EXPECT_EQ(std::count(host.Lines.begin(), host.Lines.end(), "Port disconnected."), 0);
  EXPECT_FALSE(port.IsOpen());
  // The port can be opened again by the next command.
  EXPECT_TRUE(port.Connect(sim.SlavePath(), 9600));
  port.Close();
}

}  // namespace
}  // namespace vireo
