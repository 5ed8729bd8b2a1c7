#include "devsim/Simulator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

#include "tests/devsim/DevsimTestBytes.h"
#include "tests/devsim/ToolSide.h"

namespace vireo::devsim {
namespace {

using namespace std::chrono_literals;
using testing::Concat;
using testing::PageData;
using testing::PageWrite;
using testing::Request;
using testing::ToHex;
using testing::ToolSide;

constexpr const char* kAck = "FF 41 00 00 00 00 41";

// The upgrade's conversation: the version at 9600, the port closed and opened
// again at 115200, two flash pages and an EEPROM page, the restart.
TEST(Simulator, ServesAnUpgradeOverAPtyAcrossAReopenAndRecordsIt) {
  const std::string recordPath =
      (std::filesystem::temp_directory_path() / ("devsim-sim-" + std::to_string(::getpid()) + ".txt")).string();
  SimulatorOptions options;
  options.RecordPath = recordPath;
  Simulator sim(options);
  sim.Start();
  ASSERT_FALSE(sim.SlavePath().empty());
  {
    ToolSide tool(sim.SlavePath(), B9600);
    ASSERT_TRUE(tool.IsOpen());
    ASSERT_TRUE(tool.Write(Request(blcCmdVersion)));
    EXPECT_EQ(ToHex(tool.Read(7)), "FF 45 05 00 00 00 4A");
  }
  {
    ToolSide tool(sim.SlavePath(), B115200);
    ASSERT_TRUE(tool.IsOpen());
    for (std::uint16_t page = 0; page < 2; ++page) {
      ASSERT_TRUE(tool.Write(PageWrite(blcCmdWriteFlash, page, PageData(128, page))));
      EXPECT_EQ(ToHex(tool.Read(7)), kAck);
    }
    ASSERT_TRUE(tool.Write(PageWrite(blcCmdWriteEeprom, 0, PageData(16, 9))));
    EXPECT_EQ(ToHex(tool.Read(7)), kAck);
    ASSERT_TRUE(tool.Write(Request(blcCmdRestart)));
    ASSERT_TRUE(sim.WaitForRestart(10s));
  }
  // The session is over: the simulator stops by itself.
  ASSERT_TRUE(sim.WaitUntil([&](const Record&) { return !sim.Serving(); }, 10s));

  const Record record = sim.Record();
  ASSERT_EQ(record.Requests.size(), 5u);
  const std::uint32_t speeds[] = {9600, 115200, 115200, 115200, 115200};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(record.Requests[i].Speed, speeds[i]) << "request " << i;
  EXPECT_EQ(record.Requests[4].Result, Outcome::Restart);
  ASSERT_NE(record.LastRegion(blcCmdWriteFlash), nullptr);
  EXPECT_EQ(record.LastRegion(blcCmdWriteFlash)->Bytes, Concat(PageData(128, 0), PageData(128, 1)));
  ASSERT_NE(record.LastRegion(blcCmdWriteEeprom), nullptr);
  EXPECT_EQ(record.LastRegion(blcCmdWriteEeprom)->Bytes, PageData(16, 9));

  // Written at the restart already, before anyone stopped the simulator.
  EXPECT_EQ(ReadRecordFile(recordPath), record);
  sim.Stop();
  EXPECT_TRUE(sim.RecordFileError().empty());
  std::filesystem::remove(recordPath);
}

// A production line's boards on one pty: after a board's restart nothing
// answers for the gap (the presence callback says it left), then a fresh
// device with its own record answers; each board's record goes to its file.
TEST(Simulator, ServesBoardsOneAfterTheOtherWithAGapBetween) {
  const std::string recordPath =
      (std::filesystem::temp_directory_path() / ("devsim-boards-" + std::to_string(::getpid()) + ".txt")).string();
  SimulatorOptions options;
  options.RecordPath = recordPath;
  options.Boards = 2;
  options.BoardGapMs = 400;
  std::vector<bool> presence;
  std::mutex presenceMutex;
  options.OnPresence = [&](bool present) {
    std::lock_guard lock(presenceMutex);
    presence.push_back(present);
  };
  Simulator sim(options);
  sim.Start();
  ToolSide tool(sim.SlavePath(), B9600);
  ASSERT_TRUE(tool.IsOpen());
  ASSERT_TRUE(tool.Write(Request(blcCmdVersion)));
  EXPECT_EQ(ToHex(tool.Read(7)), "FF 45 05 00 00 00 4A");
  ASSERT_TRUE(tool.Write(Request(blcCmdRestart)));
  ASSERT_TRUE(sim.WaitForRestart(10s));
  // In the gap: the question is dropped, no answer comes.
  ASSERT_TRUE(tool.Write(Request(blcCmdVersion)));
  EXPECT_TRUE(tool.Read(7, 150ms).empty());
  ASSERT_TRUE(sim.WaitUntil([&](const Record&) { return sim.Board() == 2; }, 10s));
  ASSERT_TRUE(tool.Write(Request(blcCmdVersion)));
  EXPECT_EQ(ToHex(tool.Read(7)), "FF 45 05 00 00 00 4A");
  ASSERT_TRUE(tool.Write(Request(blcCmdRestart)));
  // The last board's restart ends the simulator's service.
  ASSERT_TRUE(sim.WaitUntil([&](const Record&) { return !sim.Serving(); }, 10s));
  sim.Stop();

  const std::vector<Record> boards = sim.BoardRecords();
  ASSERT_EQ(boards.size(), 2u);
  for (std::size_t b = 0; b < 2; ++b) {
    SCOPED_TRACE(b + 1);
    ASSERT_EQ(boards[b].Requests.size(), 2u);
    EXPECT_EQ(boards[b].Requests[0].Result, Outcome::Version);
    EXPECT_EQ(boards[b].Requests[0].Attempt, 1u);  // a fresh device: its first question
    EXPECT_EQ(boards[b].Requests[1].Result, Outcome::Restart);
    EXPECT_EQ(ReadRecordFile(recordPath + "." + std::to_string(b + 1)), boards[b]);
    std::filesystem::remove(recordPath + "." + std::to_string(b + 1));
  }
  std::lock_guard lock(presenceMutex);
  EXPECT_EQ(presence, (std::vector<bool>{true, false, true, false}));
}

// A lost answer and a held-back one, seen from the tool's side without
// waiting for any time-out: the next request's answer shows what came first.
TEST(Simulator, InjectsFaultsOnTheLine) {
  SimulatorOptions options;
  options.Faults.push_back(ParseFault("flash:0:1=no-answer"));
  options.Faults.push_back(ParseFault("flash:1:1=late"));
  Simulator sim(options);
  sim.Start();
  ToolSide tool(sim.SlavePath(), B115200);
  ASSERT_TRUE(tool.IsOpen());

  ASSERT_TRUE(tool.Write(PageWrite(blcCmdWriteFlash, 0, PageData(128, 0))));
  ASSERT_TRUE(tool.Write(Request(blcCmdVersion)));
  EXPECT_EQ(ToHex(tool.Read(7)), "FF 45 05 00 00 00 4A");  // nothing came for page 0

  ASSERT_TRUE(tool.Write(PageWrite(blcCmdWriteFlash, 0, PageData(128, 0))));
  EXPECT_EQ(ToHex(tool.Read(7)), kAck);
  ASSERT_TRUE(tool.Write(PageWrite(blcCmdWriteFlash, 1, PageData(128, 1))));
  ASSERT_TRUE(tool.Write(PageWrite(blcCmdWriteFlash, 1, PageData(128, 1))));
  EXPECT_EQ(ToHex(tool.Read(14)), std::string(kAck) + " " + kAck);  // the held answer, then the resend's

  sim.Stop();
  const Record record = sim.Record();
  ASSERT_EQ(record.Requests.size(), 5u);
  EXPECT_EQ(record.Requests[0].Fault, "no-answer");
  EXPECT_EQ(record.Requests[3].Fault, "late");
  EXPECT_EQ(record.Requests[4].Result, Outcome::Resent);
}

// A vanish fault is an adapter pulled out: the page goes in, no answer comes,
// the tool's side is hung up (writes fail with EIO, reads end) and the pty's
// path is gone, so the port cannot be opened again.
TEST(Simulator, VanishHangsUpTheLineAndStopsServing) {
  SimulatorOptions options;
  options.Faults.push_back(ParseFault("flash:1:1=vanish"));
  Simulator sim(options);
  sim.Start();
  const std::string path = sim.SlavePath();
  ToolSide tool(path, B115200);
  ASSERT_TRUE(tool.IsOpen());
  ASSERT_TRUE(tool.Write(PageWrite(blcCmdWriteFlash, 0, PageData(128, 0))));
  EXPECT_EQ(ToHex(tool.Read(7)), kAck);
  ASSERT_TRUE(tool.Write(PageWrite(blcCmdWriteFlash, 1, PageData(128, 1))));
  ASSERT_TRUE(sim.WaitUntil([&](const Record&) { return !sim.Serving(); }, 10s));

  EXPECT_TRUE(tool.Read(7).empty());
  errno = 0;
  EXPECT_FALSE(tool.Write(Request(blcCmdVersion)));
  EXPECT_EQ(errno, EIO);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(sim.SlavePath(), path);

  sim.Stop();
  const Record record = sim.Record();
  ASSERT_EQ(record.Requests.size(), 2u);
  EXPECT_EQ(record.Requests[1].Result, Outcome::Vanished);
  EXPECT_EQ(record.Requests[1].Data, PageData(128, 1));
  EXPECT_EQ(record.LastRegion(blcCmdWriteFlash)->Pages, 1u);
  EXPECT_EQ(sim.Restarts(), 0u);
}

TEST(Simulator, StopsCleanlyWithoutATool) {
  Simulator sim({});
  sim.Start();
  EXPECT_TRUE(sim.Serving());
  EXPECT_FALSE(sim.WaitForRestart(1ms));
  sim.Stop();
  sim.Stop();
  EXPECT_FALSE(sim.Serving());
  EXPECT_TRUE(sim.Record().Requests.empty());
}

}  // namespace
}  // namespace vireo::devsim
