// The board log on Windows: every append takes a LockFileEx of the file,
// which Windows grants only on a handle opened with GENERIC_READ or
// GENERIC_WRITE access; an append-only handle would have every CSV log
// refused. Two handles (as two stations on one computer) and their threads
// append at once; every record comes out whole on a line of its own.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/BoardLog.h"
#include "base/MachineId.h"
#include "base/WindowsText.h"

namespace vireo {
namespace {

// Gives each test a folder of its own under the user's temp path. PathOf and ReadAll both resolve
// against folder_, so tests pass bare file names: PathOf returns UTF-8 text for BoardLog::Open,
// ReadAll the bytes on disk.
class WindowsBoardLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1] = {};
    ASSERT_NE(GetTempPathW(MAX_PATH + 1, temp), 0u);
    folder_ = std::filesystem::path(temp) /
              (L"vireo-log-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount()));
    // create_directories returns false for a folder that already exists, so leftovers under the
    // same name stop the test before its body runs.
    ASSERT_TRUE(std::filesystem::create_directories(folder_));
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload does not throw, so a file that cannot be deleted leaves the folder
    // behind without failing the test.
    std::filesystem::remove_all(folder_, ignored);
  }
  std::string PathOf(const std::string& name) const { return Utf8FromWide(folder_.wstring()) + "\\" + name; }
  std::string ReadAll(const std::string& name) const {
    // Binary mode keeps "\r\n" as two bytes; text mode would fold it into "\n" and the comparisons
    // would miss.
    std::ifstream in(folder_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path folder_;
};

BoardRecord Record(const std::string& port, int board) {
  BoardRecord r;
  r.Time = "2026-12-16T12:03:04.517Z";
  r.Operator = "Ann K.";
  r.Command = "upgrade";
  r.Port = port;
  r.Outcome = "passed";
  // Makes every record longer than 2000 bytes, so that writes running into each other would show
  // as broken lines.
  r.LastLogLine = std::string(2000, 'x');
  r.Board = board;
  return r;
}

TEST_F(WindowsBoardLogTest, TwoHandlesAndTheirThreadsAppendWholeLines) {
  for (const std::string name : {"line3.csv", "line3.jsonl"}) {
    const bool csv = name.ends_with(".csv");
    std::string error;
    auto first = BoardLog::Open(PathOf(name), error);
    ASSERT_TRUE(first) << error;
    auto second = BoardLog::Open(PathOf(name), error);
    ASSERT_TRUE(second) << error;
    constexpr int kEach = 40;
    std::vector<std::thread> threads;
    std::vector<std::string> expected;
    for (int t = 0; t < 4; ++t) {
      const std::string port = "COM" + std::to_string(t + 5);
      for (int board = 1; board <= kEach; ++board) {
        const BoardRecord r = Record(port, board);
        expected.push_back(csv ? BoardRecordCsvLine(r) : BoardRecordJsonLine(r));
      }
      // Threads 0 and 2 share the first handle, 1 and 3 the second, which sets threads against
      // each other both within a handle and across handles.
      BoardLog& log = t % 2 == 0 ? *first : *second;
      // port is copied because it ends with this loop pass, while the log outlives the join below.
      threads.emplace_back([&log, port] {
        std::string why;
        for (int board = 1; board <= kEach; ++board) EXPECT_TRUE(log.Append(Record(port, board), why)) << why;
      });
    }
    for (std::thread& t : threads) t.join();
    std::string text = ReadAll(name);
    if (csv) {
      // Only one header is stripped; if the second Open had written another, it would remain as an
      // extra line and fail the comparison.
      ASSERT_EQ(text.rfind(BoardRecordCsvHeader(), 0), 0u) << name;
      text.erase(0, BoardRecordCsvHeader().size());
    }
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      ASSERT_NE(end, std::string::npos) << name << ": the last line has no end";
      lines.push_back(text.substr(at, end + 1 - at));
      at = end + 1;
    }
    // Threads finish in no fixed order, so both sides are sorted; 4 x 40 = 160 lines must then
    // match, which exposes lost, doubled and torn records alike.
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected) << name;
  }
}

TEST_F(WindowsBoardLogTest, RecordAfterALineCutOffStartsALineOfItsOwn) {
  const std::string before = BoardRecordCsvHeader() + "2026-12-16T12:03:04.517Z,line3-p";
  {
    // The inner block closes this stream, putting the bytes on disk before the log opens the file.
    std::ofstream out(folder_ / "cut.csv", std::ios::binary);
    out << before;
  }
  std::string error;
  auto log = BoardLog::Open(PathOf("cut.csv"), error);
  ASSERT_TRUE(log) << error;
  ASSERT_TRUE(log->Append(Record("COM5", 1), error)) << error;
  EXPECT_EQ(ReadAll("cut.csv"), before + "\r\n" + BoardRecordCsvLine(Record("COM5", 1)));
}

// A CSV log begun under another header (the older version's 26 columns) is
// refused at its opening and left as it was.
TEST_F(WindowsBoardLogTest, CsvLogOfAnotherHeaderIsRefusedUntouched) {
  const std::string older = "time,station,operator,tool_version,command,port\r\n";
  { std::ofstream(folder_ / "old.csv", std::ios::binary) << older; }
  std::string error;
  EXPECT_FALSE(BoardLog::Open(PathOf("old.csv"), error));
  EXPECT_NE(error.find("was begun by another version"), std::string::npos) << error;
  EXPECT_EQ(ReadAll("old.csv"), older);
}

// A log renamed under an open handle (logrotate's way: renamed, a new one
// made): the next record goes to the file of the log's name, header first.
TEST_F(WindowsBoardLogTest, ALogRenamedUnderItIsWrittenOnUnderItsName) {
  std::string error;
  std::optional<BoardLog> log = BoardLog::Open(PathOf("line3.csv"), error);
  ASSERT_TRUE(log) << error;
  ASSERT_TRUE(log->Append(Record("COM100", 1), error)) << error;
  ASSERT_TRUE(MoveFileExW((folder_ / "line3.csv").c_str(), (folder_ / "line3.csv.1").c_str(), 0));
  ASSERT_TRUE(log->Append(Record("COM100", 2), error)) << error;
  EXPECT_EQ(ReadAll("line3.csv.1"), BoardRecordCsvHeader() + BoardRecordCsvLine(Record("COM100", 1)));
  EXPECT_EQ(ReadAll("line3.csv"), BoardRecordCsvHeader() + BoardRecordCsvLine(Record("COM100", 2)));
}

// The machine id is the system's MachineGuid: a GUID, the same at every call.
TEST(WindowsMachineIdTest, IsTheSystemsMachineGuid) {
  const std::string id = MachineId();
  ASSERT_EQ(id.size(), 36u) << id;
  for (const std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[dash], '-') << id;
  EXPECT_EQ(MachineId(), id);
}

}  // namespace
}  // namespace vireo
