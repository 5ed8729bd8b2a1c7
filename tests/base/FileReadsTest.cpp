// Plain-file reads: a FIFO, a folder, a device or a bad link in a file's
// place is refused at once with what it is, never waited on and never taken
// for a missing file; a stop (a Ctrl-C) ends a read between its pieces.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/FileImage.h"
#include "base/FileReads.h"
#include "support/TempDir.h"

namespace vireo {
namespace {

struct ReadCase {
  const char* Name;
  bool (*Make)(const std::string& path, const std::string& folder);
  FileReadOutcome Outcome;
  const char* Why;
};

class PlainFileRead : public ::testing::TestWithParam<ReadCase> {};

// The read runs on a thread of its own with a bounded wait: a read that
// waits on a FIFO fails the case, and the FIFO is then opened for writing
// and closed so that the thread ends.
TEST_P(PlainFileRead, RefusesAtOnceWhatIsNotAPlainFile) {
  const ReadCase& c = GetParam();
  test::TempDir dir;
  const std::string path = dir.Path() + "/file";
  ASSERT_TRUE(c.Make(path, dir.Path()));
  auto read = std::async(std::launch::async, [&] { return ReadPlainFile(path, 1024); });
  if (read.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the read waited";
    std::FILE* writer = std::fopen(path.c_str(), "w");
    if (writer != nullptr) std::fclose(writer);
  }
  const FileRead result = read.get();
  EXPECT_EQ(result.Outcome, c.Outcome);
  EXPECT_EQ(result.Why, c.Why);
}

bool Write(const std::string& path, std::size_t bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const std::string text(bytes, 'x');
  std::fwrite(text.data(), 1, text.size(), f);
  return std::fclose(f) == 0;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlainFileRead,
    ::testing::Values(
        ReadCase{"PlainFile", [](const std::string& p, const std::string&) { return Write(p, 1024); },
                 FileReadOutcome::Read, ""},
        ReadCase{"Missing", [](const std::string&, const std::string&) { return true; }, FileReadOutcome::Missing, ""},
        ReadCase{"TooLarge", [](const std::string& p, const std::string&) { return Write(p, 1025); },
                 FileReadOutcome::TooLarge, ""},
        ReadCase{"Fifo", [](const std::string& p, const std::string&) { return ::mkfifo(p.c_str(), 0600) == 0; },
                 FileReadOutcome::Refused, "a FIFO, not a plain file"},
        ReadCase{"Folder", [](const std::string& p, const std::string&) { return ::mkdir(p.c_str(), 0700) == 0; },
                 FileReadOutcome::Refused, "a folder, not a plain file"},
        ReadCase{"Device", [](const std::string& p, const std::string&) { return ::symlink("/dev/null", p.c_str()) == 0; },
                 FileReadOutcome::Refused, "a device, not a plain file"},
        ReadCase{"LinkToAFifo",
                 [](const std::string& p, const std::string& d) {
                   return ::mkfifo((d + "/fifo").c_str(), 0600) == 0 && ::symlink("fifo", p.c_str()) == 0;
                 },
                 FileReadOutcome::Refused, "a FIFO, not a plain file"},
        ReadCase{"LinkToNothing", [](const std::string& p, const std::string&) { return ::symlink("gone", p.c_str()) == 0; },
                 FileReadOutcome::Refused, "a link to nothing"},
        ReadCase{"LinkThatLoops", [](const std::string& p, const std::string&) { return ::symlink(p.c_str(), p.c_str()) == 0; },
                 FileReadOutcome::Refused, "a link that loops"},
        ReadCase{"ReadThatFails",
                 [](const std::string& p, const std::string&) { return ::symlink("/proc/self/mem", p.c_str()) == 0; },
                 FileReadOutcome::Refused, "Input/output error"}),
    [](const auto& info) { return std::string(info.param.Name); });

bool stopNow = false;

// A stop asked while a file is read ends it at its next piece; without one
// the read runs to its end.
TEST(PlainFileReadStop, AStopEndsTheRead) {
  test::TempDir dir;
  const std::string path = dir.Path() + "/big.fw";
  ASSERT_TRUE(Write(path, 3 * 1024 * 1024));
  SetFileReadStop([] { return stopNow; });
  stopNow = true;
  const FileRead stopped = ReadPlainFile(path, 16 * 1024 * 1024);
  EXPECT_EQ(stopped.Outcome, FileReadOutcome::Refused);
  EXPECT_EQ(stopped.Why, "the read was stopped");
  EXPECT_THROW(LoadWholeFile(path), Exception);
  stopNow = false;
  EXPECT_EQ(ReadPlainFile(path, 16 * 1024 * 1024).Bytes.size(), 3u * 1024 * 1024);
  SetFileReadStop(nullptr);
}

// A package that is a FIFO is refused with the program's words and the reason.
TEST(PlainFileReadStop, APackageThatIsAFifoIsRefusedWithWhatItIs) {
  test::TempDir dir;
  const std::string path = dir.Path() + "/app.fw";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  try {
    LoadWholeFile(path);
    ADD_FAILURE() << "a FIFO was read as a package";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file " + path + " (a FIFO, not a plain file)");
  }
}

}  // namespace
}  // namespace vireo
