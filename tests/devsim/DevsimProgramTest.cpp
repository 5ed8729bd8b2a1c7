// The vireo-devsim program as scripts use it: the first line on stdout, the
// link, the record file, the exit codes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "devsim/Record.h"
#include "tests/devsim/DevsimTestBytes.h"
#include "tests/devsim/ToolSide.h"

// POSIX leaves it to the program to declare this. It is handed to posix_spawn so that the child
// gets the test's environment.
extern char** environ;

namespace vireo::devsim {
namespace {

using namespace std::chrono_literals;
using testing::PageData;
using testing::PageWrite;
using testing::Request;
using testing::ToHex;
using testing::ToolSide;

// Runs the program as a child process and owns its pid and the read ends of two pipes, for stdout
// and stderr. A pid_ of -1 means there is no child left to end.
class Program {
 public:
  explicit Program(const std::vector<std::string>& args) {
    int out[2], err[2];
    // Close-on-exec keeps the pipe ends themselves out of the child. The copies that dup2 puts on
    // descriptors 1 and 2 do not carry that flag and stay open there.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> all{VIREO_DEVSIM_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of all, so the list must be complete before this loop
    // and must outlive the spawn.
    for (auto& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // With the parent's write ends closed, a read meets end of file once the child has gone.
    // Stderr() needs that to finish.
    out_ = out[0];
    err_ = err[0];
  }
  // Ends a child that a failed assertion left running and collects it, so no process outlives its
  // test.
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // The first line on stdout, without its newline.
  std::string FirstLine() {
    std::string line;
    // Reads one byte at a time so as to take nothing beyond the newline. End of file or ten
    // seconds of silence also end the line, which may then be empty.
    char c = 0;
    while (Readable(out_) && ::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // The exit code; -1 when the program did not end within the bound.
  int Wait(std::chrono::milliseconds bound = 10s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The pid is free for reuse once collected, so the destructor must not signal it.
        pid_ = -1;
        // Death by a signal is reported the way a shell does it: signal 9 gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

  // Reads up to end of file, so call it after Wait(); on a running program it would return only
  // after ten quiet seconds.
  std::string Stderr() {
    std::string text;
    char buffer[256];
    ssize_t n = 0;
    while (Readable(err_) && (n = ::read(err_, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    return text;
  }

  // Must come before a Wait() that returns the exit code, since that clears pid_.
  void Signal(int sig) { ::kill(pid_, sig); }

 private:
  static bool Readable(int fd) {
    pollfd fds{fd, POLLIN, 0};
    // A closed pipe counts as readable too, and the read that follows then returns 0. The
    // ten-second limit keeps a silent program from hanging the test.
    return ::poll(&fds, 1, 10000) > 0;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

class DevsimProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs that share the temporary directory apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("devsim-program-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The name of a parameterised test contains a slash, which makes two levels to create.
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string PathOf(const char* name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

TEST_F(DevsimProgram, ServesOneSessionAndExitsAtTheRestart) {
  const std::string record = PathOf("rec.txt");
  const std::string link = PathOf("ttyVIREO");
  Program program({"--record", record, "--link", link, "--protocol-version", "7", "--page-size", "flash=64",
                   "--fault", "flash:0:1=nak-checksum", "--trace"});
  // The program prints the terminal's path first. Waiting for it also makes sure that the link
  // exists before it is read.
  const std::string slave = program.FirstLine();
  ASSERT_FALSE(slave.empty());
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), slave);

  {
    ToolSide tool(link, B9600);
    ASSERT_TRUE(tool.IsOpen());
    ASSERT_TRUE(tool.Write(Request(blcCmdVersion)));
    EXPECT_EQ(ToHex(tool.Read(7)), "FF 45 07 00 00 00 4C");
  }
  // Opens the link again at the higher speed, as the first ToolSide is closed by now. The session
  // must survive that, and the record must show 9600 for the first request.
  ToolSide tool(link, B115200);
  ASSERT_TRUE(tool.Write(PageWrite(blcCmdWriteFlash, 0, PageData(64, 1))));
  EXPECT_EQ(ToHex(tool.Read(7)), "FF 42 00 00 00 00 42");
  ASSERT_TRUE(tool.Write(PageWrite(blcCmdWriteFlash, 0, PageData(64, 1))));
  EXPECT_EQ(ToHex(tool.Read(7)), "FF 41 00 00 00 00 41");
  ASSERT_TRUE(tool.Write(Request(blcCmdRestart)));
  // Waiting first means that the trace and the record file are complete when they are read.
  EXPECT_EQ(program.Wait(), 0);
  const std::string trace = program.Stderr();
  EXPECT_NE(trace.find("page=0 attempt=1 result=nak-checksum fault=nak-checksum answer=FF420000000042\n"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("result=restart answer=-\n"), std::string::npos) << trace;

  const Record rec = ReadRecordFile(record);
  ASSERT_EQ(rec.Requests.size(), 4u);
  EXPECT_EQ(rec.Requests[0].Speed, 9600u);
  EXPECT_EQ(rec.Requests[1].Fault, "nak-checksum");
  EXPECT_EQ(rec.Requests[3].Result, Outcome::Restart);
  ASSERT_NE(rec.LastRegion(blcCmdWriteFlash), nullptr);
  EXPECT_EQ(rec.LastRegion(blcCmdWriteFlash)->Bytes, PageData(64, 1));
  // The program takes its link away when it exits.
  EXPECT_FALSE(std::filesystem::is_symlink(link));
}

TEST_F(DevsimProgram, StaysAfterARestartUntilSigtermAndWritesTheRecordBoth) {
  const std::string record = PathOf("rec.txt");
  Program program({"--record", record, "--stay"});
  const std::string slave = program.FirstLine();
  ToolSide tool(slave, B115200);
  ASSERT_TRUE(tool.IsOpen());
  ASSERT_TRUE(tool.Write(Request(blcCmdRestart)));
  // Readable as soon as the restart is handled, while the program still runs.
  for (int i = 0; i < 1000 && !std::filesystem::exists(record); ++i) std::this_thread::sleep_for(10ms);
  // The file is read as soon as it exists, so it has to appear complete.
  EXPECT_EQ(ReadRecordFile(record).Requests.size(), 1u);

  ASSERT_TRUE(tool.Write(Request(blcCmdVersion)));
  EXPECT_EQ(ToHex(tool.Read(7)), "FF 45 05 00 00 00 4A");
  // SIGTERM is a normal end here: the exit code is 0 and the record is written again, now with
  // both requests.
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0) << program.Stderr();
  EXPECT_EQ(ReadRecordFile(record).Requests.size(), 2u);
}

struct RefusedCase {
  const char* Name;
  std::vector<std::string> Args;
  int ExitCode;
  // A part of the stderr text, not the whole of it.
  const char* Message;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.Name; }

class DevsimProgramRefuses : public DevsimProgram, public ::testing::WithParamInterface<RefusedCase> {};

// Swaps the EXISTING_FILE argument for the path of a real file, runs the program and checks its
// exit code before reading its message.
TEST_P(DevsimProgramRefuses, WithAMessageAndItsExitCode) {
  std::vector<std::string> args = GetParam().Args;
  for (auto& arg : args)
    if (arg == "EXISTING_FILE") {
      arg = PathOf("plain-file");
      // The temporary stream closes at the end of this statement, so the file is on disk before
      // the program starts.
      std::ofstream(arg) << "not a link";
    }
  Program program(args);
  EXPECT_EQ(program.Wait(), GetParam().ExitCode);
  EXPECT_NE(program.Stderr().find(GetParam().Message), std::string::npos);
}

// Exit code 2 stands for a bad command line and 1 for a link that cannot be made.
// "flash:0=no-answer" lacks the attempts field, and 256 is one more than a byte holds.
const RefusedCase kRefused[] = {
    {"BadFault", {"--fault", "flash:0=no-answer"}, 2, "bad fault \"flash:0=no-answer\""},
    {"ZeroPageSize", {"--page-size", "flash=0"}, 2, "bad page size \"flash=0\""},
    {"PageSizeOfUnknownRegion", {"--page-size", "ram=16"}, 2, "unknown region \"ram\""},
    {"PageSizeForVersion", {"--page-size", "version=16"}, 2, "is not a page write"},
    {"VersionTooBig", {"--protocol-version", "256"}, 2, "--protocol-version"},
    {"UnknownOption", {"--speed", "9600"}, 2, "--speed"},
    {"LinkOverAFile", {"--link", "EXISTING_FILE"}, 1, "exists and is not a symbolic link"},
};

INSTANTIATE_TEST_SUITE_P(DevsimProgram, DevsimProgramRefuses, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace vireo::devsim
