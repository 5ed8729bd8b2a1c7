// vireo-boot ports from the outside, and the reason a command prints when
// its port fails.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "serial/PortDiscovery.h"
#include "serial/Tcomsocket.h"
#include "station/PortDiagnostics.h"
#include "tests/support/PtyPair.h"

namespace vireo {
namespace {

// Checks what a user sees when ports are listed or fail to open. The listing is tested by running
// the built program through a shell and comparing its output with what ListPorts returns in this
// process, so the result fits whatever ports the machine has. The failure text is tested without a
// child process, by letting two sockets compete for one pty.
struct ProgramRun {
  int ExitStatus = -1;
  std::vector<std::string> Lines;
};

ProgramRun RunVireoBoot(const std::string& arguments) {
  ProgramRun run;
  FILE* out = ::popen((std::string(VIREO_BOOT) + " " + arguments + " 2>/dev/null").c_str(), "r");
  if (out == nullptr) return run;
  std::string line;
  // An int keeps EOF distinct from a byte of value 0xFF.
  for (int c; (c = std::fgetc(out)) != EOF;) {
    if (c == '\n') {
      run.Lines.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  // Waits for the child, after its output was read to the end so that a full pipe can't block it.
  const int status = ::pclose(out);
  // -1 stands for a run that did not exit normally, and also for one that never started.
  run.ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(PortsCommand, ListsTheSystemsPortsOneALineInOrder) {
  const ProgramRun run = RunVireoBoot("ports");
  ASSERT_EQ(run.ExitStatus, 0);
  std::vector<std::string> expected;
  ListPorts(expected);
  if (expected.empty()) {
    EXPECT_EQ(run.Lines, std::vector<std::string>{"No serial ports found."});
    return;
  }
  ASSERT_EQ(run.Lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    std::istringstream columns(run.Lines[i]);
    std::string name, path;
    columns >> name >> path;
    EXPECT_EQ(name, expected[i]) << run.Lines[i];
    // Searching backwards from position 0 can match only there, so this is a test for the prefix.
    EXPECT_EQ(path.rfind("/dev/", 0), 0u) << run.Lines[i];
  }
}

TEST(PortsCommand, RefusesArguments) { EXPECT_EQ(RunVireoBoot("ports COM1").ExitStatus, 2); }

TEST(PrintPortFailure, GivesTheSystemsReasonAndAHint) {
  test::PtyPair pty;
  TCOMSocket holder;
  // Must stay connected to the end of the test, since its hold on the pty is what makes the second
  // Connect fail.
  ASSERT_TRUE(holder.Connect(pty.Path(), 9600));
  std::ostringstream err;
  station::PrintPortFailure(holder, err);
  EXPECT_EQ(err.str(), "");  // nothing failed

  TCOMSocket second;
  ASSERT_FALSE(second.Connect(pty.Path(), 9600));
  station::PrintPortFailure(second, err);
  EXPECT_NE(err.str().find(pty.Path()), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("in use"), std::string::npos) << err.str();
  // The leading newline requires the hint to start a line of its own, after the reason.
  EXPECT_NE(err.str().find("\nhint: another program holds the port"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace vireo
