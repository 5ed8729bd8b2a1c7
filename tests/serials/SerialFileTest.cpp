#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "serials/SerialFile.h"
#include "support/TempDir.h"

namespace vireo::serials {
namespace {

const SerialHolder kPort1{"station-a", "/dev/ttyUSB0"};
const SerialHolder kPort2{"station-a", "/dev/ttyUSB1"};
const SerialHolder kOtherStation{"station-b", "/dev/ttyUSB0"};

SerialRequest Counter(const std::string& name, std::uint64_t first = 1, std::optional<std::uint64_t> last = {},
                      bool reuse = false) {
  return SerialRequest{name, first, last, reuse, {}};
}

SerialRequest Reusing(const std::string& name) { return Counter(name, 1, std::nullopt, true); }

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The message of the SerialStoreError that `call` throws; empty when it
// throws none.
template <typename Call>
std::string ErrorOf(Call call) {
  try {
    call();
  } catch (const SerialStoreError& e) {
    return e.what();
  }
  return {};
}

class SerialFileTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  const std::string path_ = dir_.Path() + "/serials.txt";
};

TEST_F(SerialFileTest, StartsACounterAtItsFirstNumberAndCountsOn) {
  const auto file = SerialFile::Open(path_);
  EXPECT_EQ(FileText(path_), "vireo-serials 2\nend\n");
  EXPECT_EQ(file->Reserve(Counter("device-5", 1000), kPort1), 1000u);
  EXPECT_EQ(file->Reserve(Counter("device-5", 1000), kPort2), 1001u);
  // A counter that exists keeps its own next number, whatever First says.
  EXPECT_EQ(file->Reserve(Counter("device-5", 1), kPort1), 1002u);
  EXPECT_EQ(file->Reserve(Counter("device-6", 1), kPort1), 1u);
}

// The file as an administrator reads it: the lines its header comment shows.
TEST_F(SerialFileTest, WritesTheNumbersStillInPlay) {
  const auto file = SerialFile::Open(path_);
  for (int i = 0; i < 4; ++i) file->Reserve(Counter("device-5", 100), kPort1);
  file->Commit({"device-5", 100}, "r1");
  file->Void({"device-5", 101}, "r2", false);
  file->Void({"device-5", 102}, "r3", true);
  SerialRequest named = Counter("board 7%", 1);
  named.RecordId = "rec 1";
  file->Reserve(named, SerialHolder{"", "-COM 3", "0f8fad5bd9cb469f"});
  EXPECT_EQ(FileText(path_),
            "vireo-serials 2\n"
            "counter board%207%25 2\n"
            "counter device-5 104\n"
            "free device-5 102\n"
            "reserved device-5 103 station-a - /dev/ttyUSB0 -\n"
            "reserved board%207%25 1 - 0f8fad5bd9cb469f %2DCOM%203 rec%201\n"
            "end\n");
}

// Committed and voided numbers are never handed out again; freed ones are,
// lowest first, to the next request that asks for reuse, from any port.
TEST_F(SerialFileTest, HandsOutFreedNumbersFirstAndNeverAVoidedOne) {
  const auto file = SerialFile::Open(path_);
  for (std::uint64_t expected = 1; expected <= 6; ++expected)
    EXPECT_EQ(file->Reserve(Counter("c"), kPort1), expected);
  file->Commit({"c", 1}, "r1");
  file->Void({"c", 2}, "r2", false);
  file->Void({"c", 5}, "r5", true);
  file->Void({"c", 3}, "r3", true);
  // Without reuse the freed numbers stay for a later request that reuses.
  EXPECT_EQ(file->Reserve(Counter("c"), kPort1), 7u);
  EXPECT_EQ(file->Reserve(Reusing("c"), kPort2), 3u);
  EXPECT_EQ(file->Reserve(Reusing("c"), kPort1), 5u);
  EXPECT_EQ(file->Reserve(Reusing("c"), kPort1), 8u);
  // A freed number is freed for its own counter only.
  file->Void({"c", 4}, "r4", true);
  EXPECT_EQ(file->Reserve(Reusing("d"), kPort1), 1u);
  EXPECT_EQ(file->Reserve(Reusing("c"), kPort1), 4u);
}

TEST_F(SerialFileTest, GivesNoneOnceTheLastNumberIsTaken) {
  const auto file = SerialFile::Open(path_);
  EXPECT_EQ(file->Reserve(Counter("c", 9, 10), kPort1), 9u);
  EXPECT_EQ(file->Reserve(Counter("c", 9, 10), kPort1), 10u);
  const std::string full = FileText(path_);
  EXPECT_EQ(file->Reserve(Counter("c", 9, 10), kPort1), std::nullopt);
  EXPECT_EQ(FileText(path_), full);
  // A freed number within the range is still there for a board.
  file->Void({"c", 10}, "r", true);
  EXPECT_EQ(file->Reserve(Counter("c", 9, 10, true), kPort1), 10u);
  // ... but not one beyond a lowered last.
  file->Void({"c", 10}, "r", true);
  EXPECT_EQ(file->Reserve(Counter("c", 9, 9, true), kPort1), std::nullopt);
  // A counter whose range is empty from the start gives none at all.
  EXPECT_EQ(file->Reserve(Counter("e", 5, 4), kPort1), std::nullopt);
}

TEST_F(SerialFileTest, CountsToTheLast64BitNumberAndNoFurther) {
  const auto file = SerialFile::Open(path_);
  EXPECT_EQ(file->Reserve(Counter("c", UINT64_MAX - 1), kPort1), UINT64_MAX - 1);
  EXPECT_EQ(file->Reserve(Counter("c"), kPort1), UINT64_MAX);
  EXPECT_EQ(file->Reserve(Counter("c"), kPort1), std::nullopt);
  EXPECT_EQ(SerialFile::Open(path_)->Reserve(Counter("c"), kPort1), std::nullopt);
}

// Only a reserved number can be committed or voided: a second commit, or a
// void of a committed number (which would free it for another board), is an
// error, and the file stays as it was.
TEST_F(SerialFileTest, RefusesNumbersThatAreNotReserved) {
  const auto file = SerialFile::Open(path_);
  file->Reserve(Counter("c"), kPort1);
  file->Reserve(Counter("c"), kPort1);
  file->Commit({"c", 1}, "r1");
  const std::string before = FileText(path_);
  const std::string notReserved = "the serial counter file " + path_ +
                                  " holds no reservation of number 1 of counter \"c\" (never reserved, or "
                                  "committed or voided already)";
  EXPECT_EQ(ErrorOf([&] { file->Commit({"c", 1}, "r1"); }), notReserved);
  EXPECT_EQ(ErrorOf([&] { file->Void({"c", 1}, "r1", true); }), notReserved);
  EXPECT_NE(ErrorOf([&] { file->Commit({"c", 3}, "r3"); }), "");
  EXPECT_NE(ErrorOf([&] { file->Void({"other", 2}, "r2", false); }), "");
  EXPECT_EQ(FileText(path_), before);
}

TEST_F(SerialFileTest, VoidsOnlyTheAbandonedPortsNumbers) {
  const auto file = SerialFile::Open(path_);
  EXPECT_EQ(file->Reserve(Counter("c"), kPort1), 1u);
  EXPECT_EQ(file->Reserve(Counter("c"), kPort2), 2u);
  EXPECT_EQ(file->Reserve(Counter("c"), kOtherStation), 3u);
  EXPECT_EQ(file->Reserve(Counter("d"), kPort1), 1u);
  EXPECT_EQ(file->Reserve(Counter("c"), kPort1), 4u);

  const std::vector<SerialNumber> voided = file->VoidAbandoned(kPort1);
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const SerialNumber& n : voided) got.emplace_back(n.Counter, n.Value);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{{"c", 1}, {"c", 4}, {"d", 1}}));
  EXPECT_TRUE(file->VoidAbandoned(kPort1).empty());

  // The other holders' reservations stand; the voided numbers are gone for good.
  file->Commit({"c", 2}, "r2");
  file->Commit({"c", 3}, "r3");
  EXPECT_NE(ErrorOf([&] { file->Commit({"c", 1}, "r1"); }), "");
  EXPECT_EQ(file->Reserve(Reusing("c"), kPort1), 5u);
}

// Two PCs cloned from one image keep one host name, never one machine id:
// the numbers one leaves are its own, not the other's live ones. A number
// reserved in a file of format 1 names no machine id, and is the host's.
TEST_F(SerialFileTest, AbandonedNumbersAreTheMachinesNotTheHostNames) {
  const SerialHolder first{"line3", "/dev/ttyUSB0", "aaaa0001"};
  const SerialHolder clone{"line3", "/dev/ttyUSB0", "bbbb0002"};
  WriteText(path_, "vireo-serials 1\ncounter c 5\nreserved c 4 line3 /dev/ttyUSB0\nend\n");
  const auto file = SerialFile::Open(path_);
  EXPECT_EQ(file->Reserve(Counter("c"), first), 5u);
  EXPECT_EQ(file->Reserve(Counter("c"), clone), 6u);
  const std::vector<SerialNumber> voided = file->VoidAbandoned(clone);
  std::vector<std::uint64_t> values;
  for (const SerialNumber& n : voided) values.push_back(n.Value);
  EXPECT_EQ(values, (std::vector<std::uint64_t>{4, 6}));
  file->Commit({"c", 5}, "r5");  // the first station's board, still running, passes
  EXPECT_TRUE(file->VoidAbandoned(first).empty());
}

// A run killed after its board passed and its record was written, before
// the commit: the board holds its number, and the number is committed, not
// voided (no "interrupted" record for a board that passed). The store asks
// the station's records about each reservation's record id; one the records
// cannot tell about (they cannot be read) stays reserved.
TEST_F(SerialFileTest, AbandonedNumbersOfPassedRecordsAreCommitted) {
  const auto file = SerialFile::Open(path_);
  const auto reserve = [&](const std::string& recordId) {
    SerialRequest request = Reusing("c");
    request.RecordId = recordId;
    return *file->Reserve(request, kPort1);
  };
  EXPECT_EQ(reserve("passed-board"), 1u);
  EXPECT_EQ(reserve("failed-board"), 2u);
  EXPECT_EQ(reserve("no-record"), 3u);
  std::vector<std::string> asked;
  bool readable = false;
  file->SettleBy([&](const std::string& recordId) {
    if (!readable) throw SerialStoreError("cannot read the board log");
    asked.push_back(recordId);
    return recordId == "passed-board";
  });
  const std::string before = FileText(path_);
  EXPECT_EQ(ErrorOf([&] { file->VoidAbandoned(kPort1); }), "cannot read the board log");
  EXPECT_EQ(FileText(path_), before);

  readable = true;
  const std::vector<SerialNumber> voided = file->VoidAbandoned(kPort1);
  std::vector<std::uint64_t> values;
  for (const SerialNumber& n : voided) values.push_back(n.Value);
  EXPECT_EQ(values, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(asked, (std::vector<std::string>{"passed-board", "failed-board", "no-record"}));
  // Committed: never handed out again, even with reuse; the voided ones are
  // gone too (voided, not freed: their boards may hold them).
  EXPECT_EQ(reserve("next"), 4u);
  EXPECT_EQ(FileText(path_), "vireo-serials 2\ncounter c 5\nreserved c 4 station-a - /dev/ttyUSB0 next\nend\n");
}

TEST_F(SerialFileTest, KeepsItsStateAcrossOpenings) {
  {
    const auto file = SerialFile::Open(path_);
    file->Reserve(Counter("c", 50), kPort1);
    file->Reserve(Counter("c", 50), kPort2);
    file->Reserve(Counter("c", 50), SerialHolder{"", "COM 3"});
    file->Void({"c", 50}, "r", true);
  }
  const auto file = SerialFile::Open(path_);
  file->Commit({"c", 51}, "r");
  EXPECT_EQ(file->Reserve(Reusing("c"), kPort1), 50u);
  EXPECT_EQ(file->Reserve(Reusing("c"), kPort1), 53u);
  const std::vector<SerialNumber> voided = file->VoidAbandoned(SerialHolder{"", "COM 3"});
  ASSERT_EQ(voided.size(), 1u);
  EXPECT_EQ(voided[0].Value, 52u);
}

// The station's ports share one SerialFile from their threads.
TEST_F(SerialFileTest, ThreadsOfOneProcessGetDistinctNumbers) {
  const auto file = SerialFile::Open(path_);
  constexpr int kThreads = 4, kEach = 20;
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const SerialHolder holder{"station-a", "port-" + std::to_string(t)};
      try {
        for (int i = 0; i < kEach; ++i) got[t].push_back(file->Reserve(Counter("c"), holder).value_or(0));
      } catch (const SerialStoreError& e) {
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& numbers : got) all.insert(numbers.begin(), numbers.end());
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), std::uint64_t{kThreads * kEach});
}

// Several vireo-boot processes of one station share the file: each reserves
// while the others do, and no number is handed out twice.
TEST_F(SerialFileTest, ProcessesGetDistinctNumbers) {
  constexpr int kProcesses = 4, kEach = 25;
  SerialFile::Open(path_);
  int results[2];
  ASSERT_EQ(::pipe(results), 0);
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(results[0]);
      ::close(start[1]);
      char go;
      (void)!::read(start[0], &go, 1);  // all begin together, when the pipe closes
      std::string lines;
      try {
        const auto file = SerialFile::Open(path_);
        const SerialHolder holder{"station-a", "port-" + std::to_string(p)};
        for (int i = 0; i < kEach; ++i) lines += std::to_string(file->Reserve(Counter("c"), holder).value_or(0)) + "\n";
      } catch (const std::exception& e) {
        lines += std::string("error ") + e.what() + "\n";
      }
      (void)!::write(results[1], lines.data(), lines.size());  // under PIPE_BUF: one piece
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(results[1]);
  ::close(start[0]);
  ::close(start[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(results[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(results[0]);
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::multiset<std::uint64_t> numbers;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_EQ(line.find("error"), std::string::npos) << line;
    numbers.insert(std::stoull(line));
  }
  ASSERT_EQ(numbers.size(), std::size_t{kProcesses * kEach});
  EXPECT_EQ(std::set<std::uint64_t>(numbers.begin(), numbers.end()).size(), numbers.size()) << text;
  EXPECT_EQ(*numbers.rbegin(), std::uint64_t{kProcesses * kEach});
  EXPECT_EQ(SerialFile::Open(path_)->Reserve(Counter("c"), kPort1), std::uint64_t{kProcesses * kEach + 1});
}

// A process killed at any moment of its changes (a station switched off)
// leaves the last whole state behind: the file reads, and every number the
// process was given is still reserved for its port, to be voided by the next
// run there.
TEST_F(SerialFileTest, AProcessKilledAmidItsChangesLeavesAWholeFile) {
  SerialFile::Open(path_);
  std::uint64_t highest = 0;
  for (int round = 0; round < 3; ++round) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(out[0]);
      try {
        const auto file = SerialFile::Open(path_);
        for (;;) {
          const std::string line = std::to_string(file->Reserve(Counter("c"), kPort1).value_or(0)) + "\n";
          (void)!::write(out[1], line.data(), line.size());
        }
      } catch (const std::exception& e) {
        const std::string line = std::string("error ") + e.what() + "\n";
        (void)!::write(out[1], line.data(), line.size());
      }
      ::_exit(1);
    }
    ::close(out[1]);
    std::set<std::uint64_t> given;
    std::string text;
    const std::size_t killAfter = 5 + 7 * round;
    while (std::count(text.begin(), text.end(), '\n') < static_cast<long>(killAfter)) {
      pollfd p{out[0], POLLIN, 0};
      char buffer[256];
      ssize_t n = 0;
      if (::poll(&p, 1, 20000) <= 0 || (n = ::read(out[0], buffer, sizeof buffer)) <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line) && given.size() < killAfter;) {
      ASSERT_EQ(line.find("error"), std::string::npos) << line;
      given.insert(std::stoull(line));
    }
    ASSERT_EQ(given.size(), killAfter);

    const auto file = SerialFile::Open(path_);
    std::set<std::uint64_t> voided;
    for (const SerialNumber& n : file->VoidAbandoned(kPort1)) voided.insert(n.Value);
    EXPECT_TRUE(std::includes(voided.begin(), voided.end(), given.begin(), given.end())) << text;
    EXPECT_GT(*given.begin(), highest);
    highest = *voided.rbegin();
    EXPECT_EQ(file->Reserve(Counter("c"), kPort2), highest + 1);
    file->Commit({"c", highest + 1}, "r");
    highest += 1;
  }
}

// A process that holds the lock and does not let go (stopped, hung on a
// network drive) does not hold the station with it: the wait has a bound.
TEST_F(SerialFileTest, AStalledHolderOfTheLockGivesAnErrorNotAHang) {
  const auto file = SerialFile::Open(path_, std::chrono::milliseconds(100));
  const int held = ::open((path_ + ".lock").c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const std::string before = FileText(path_);
  EXPECT_EQ(ErrorOf([&] { file->Reserve(Counter("c"), kPort1); }),
            "cannot lock the serial counter file " + path_ + " (another process has held " + path_ +
                ".lock for 100 ms)");
  EXPECT_NE(ErrorOf([&] { SerialFile::Open(path_, std::chrono::milliseconds(100)); }), "");
  EXPECT_EQ(FileText(path_), before);
  ::close(held);
  EXPECT_EQ(file->Reserve(Counter("c"), kPort1), 1u);
}

struct DamagedCase {
  const char* Name;
  const char* Text;
  const char* Why;  // what the message says after the file's name
};

class DamagedSerialFile : public SerialFileTest, public ::testing::WithParamInterface<DamagedCase> {};

// A file that is not a counter file of this format (another file named by
// mistake, one cut short or edited wrongly, one of a newer program) is
// refused with why, and left byte for byte as it is.
TEST_P(DamagedSerialFile, IsRefusedAndLeftAsItIs) {
  WriteText(path_, GetParam().Text);
  const std::string expected = "the serial counter file " + path_ + " " + GetParam().Why + "; it is left as it is";
  EXPECT_EQ(ErrorOf([&] { SerialFile::Open(path_); }), expected);
  EXPECT_EQ(FileText(path_), GetParam().Text);

  // Damaged after it was opened: every call refuses it the same way.
  std::filesystem::remove(path_);
  const auto file = SerialFile::Open(path_);
  file->Reserve(Counter("c"), kPort1);
  WriteText(path_, GetParam().Text);
  EXPECT_EQ(ErrorOf([&] { file->Reserve(Counter("c"), kPort1); }), expected);
  EXPECT_EQ(ErrorOf([&] { file->Commit({"c", 1}, "r"); }), expected);
  EXPECT_EQ(ErrorOf([&] { file->Void({"c", 1}, "r", true); }), expected);
  EXPECT_EQ(ErrorOf([&] { file->VoidAbandoned(kPort1); }), expected);
  EXPECT_EQ(FileText(path_), GetParam().Text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedSerialFile,
    ::testing::Values(
        DamagedCase{"Empty", "", "is empty: not a serial counter file"},
        DamagedCase{"OtherText", "[Settings]\nPort=COM3\n",
                    "is not a serial counter file (its first line is not \"vireo-serials 2\")"},
        DamagedCase{"Binary", "\x7F" "ELF\x02\x01\x01",
                    "is not a serial counter file (its first line is not \"vireo-serials 2\")"},
        DamagedCase{"Newer", "vireo-serials 3\nwhatever 3 holds\n",
                    "is of format 3, newer than this program reads (2)"},
        DamagedCase{"OlderReservedLineInANewerFile", "vireo-serials 2\ncounter c 5\nreserved c 3 st COM1\nend\n",
                    "is damaged at line 3 (not a line of a counter, a free number or a reserved one)"},
        DamagedCase{"NewerReservedLineInAnOlderFile", "vireo-serials 1\ncounter c 5\nreserved c 3 st m COM1 r\nend\n",
                    "is damaged at line 3 (not a line of a counter, a free number or a reserved one)"},
        DamagedCase{"CutShort", "vireo-serials 1\ncounter c 5\nreserved c 4 st",
                    "is damaged: its last line is cut short"},
        DamagedCase{"CutShortAtALineEnd", "vireo-serials 1\ncounter c 5\n",
                    "is damaged: it is cut short (its last line is not \"end\")"},
        DamagedCase{"LineAfterTheEnd", "vireo-serials 1\ncounter c 5\nend\ncounter d 5\n",
                    "is damaged at line 4 (a line after the end line)"},
        DamagedCase{"NextNotANumber", "vireo-serials 1\ncounter c five\nend\n",
                    "is damaged at line 2 (the next number \"five\" is not a number)"},
        DamagedCase{"CounterTwice", "vireo-serials 1\ncounter c 5\ncounter c 6\nend\n",
                    "is damaged at line 3 (a second line of that counter)"},
        DamagedCase{"NoCounter", "vireo-serials 1\nreserved c 3 st COM1\nend\n",
                    "is damaged at line 2 (the counter \"c\" has no line of its own)"},
        DamagedCase{"ReservedNotBelowNext", "vireo-serials 1\ncounter c 5\nreserved c 5 st COM1\nend\n",
                    "is damaged at line 3 (the number 5 is not below the counter's next, 5)"},
        DamagedCase{"FreeNotBelowNext", "vireo-serials 1\nfree c 9\ncounter c 5\nend\n",
                    "is damaged at line 2 (the number 9 is not below the counter's next, 5)"},
        DamagedCase{"FreeAndReserved", "vireo-serials 1\ncounter c 5\nfree c 3\nreserved c 3 st COM1\nend\n",
                    "is damaged at line 3 (the number 3 is free and reserved at once)"},
        DamagedCase{"ReservedTwice", "vireo-serials 1\ncounter c 5\nreserved c 3 st COM1\nreserved c 3 st COM2\nend\n",
                    "is damaged at line 4 (the number 3 is reserved twice)"},
        DamagedCase{"FreeTwice", "vireo-serials 1\ncounter c 5\nfree c 3\nfree c 3\nend\n",
                    "is damaged at line 4 (the number 3 is free twice)"},
        DamagedCase{"FieldMissing", "vireo-serials 1\ncounter c 5\nreserved c 3 st\nend\n",
                    "is damaged at line 3 (not a line of a counter, a free number or a reserved one)"},
        DamagedCase{"BadEscape", "vireo-serials 1\ncounter c%2 5\nend\n",
                    "is damaged at line 2 (not a line of a counter, a free number or a reserved one)"},
        DamagedCase{"UnknownLine", "vireo-serials 1\nused c 5\nend\n",
                    "is damaged at line 2 (not a line of a counter, a free number or a reserved one)"}),
    [](const ::testing::TestParamInfo<DamagedCase>& info) { return std::string(info.param.Name); });

// A file cut short anywhere (a copy broken off, a disk that lost its last
// block) is refused: read as whole, a lost counter line would start that
// counter again at its first number.
TEST_F(SerialFileTest, AFileCutShortAnywhereIsRefused) {
  {
    const auto file = SerialFile::Open(path_);
    for (int i = 0; i < 3; ++i) file->Reserve(Counter("c", 100), kPort1);
    file->Reserve(Counter("d"), kPort2);
    file->Void({"c", 101}, "r", true);
  }
  const std::string whole = FileText(path_);
  for (std::size_t n = 1; n < whole.size(); ++n) {
    const std::string cut = whole.substr(0, n);
    WriteText(path_, cut);
    EXPECT_NE(ErrorOf([&] { SerialFile::Open(path_); }), "") << cut;
    EXPECT_EQ(FileText(path_), cut);
  }
  WriteText(path_, whole);
  EXPECT_EQ(SerialFile::Open(path_)->Reserve(Reusing("c"), kPort1), 101u);
}

// An editor on Windows may have saved it with CR LF line ends, and an empty
// line at the end.
TEST_F(SerialFileTest, ReadsCrLfLines) {
  WriteText(path_, "vireo-serials 1\r\ncounter c 5\r\nfree c 2\r\nreserved c 3 st COM1\r\nend\r\n\r\n");
  const auto file = SerialFile::Open(path_);
  file->Commit({"c", 3}, "r");
  EXPECT_EQ(file->Reserve(Reusing("c"), kPort1), 2u);
  EXPECT_EQ(file->Reserve(Reusing("c"), kPort1), 5u);
}

// A crash or power cut after FILE.tmp was written but before it was renamed
// leaves FILE.tmp beside the file: FILE still holds the last whole state, and
// the next change writes FILE.tmp afresh.
TEST_F(SerialFileTest, ALeftoverTemporaryFileIsHarmless) {
  const std::string temporary = path_ + ".tmp";
  WriteText(temporary, "vireo-serials 1\ncounter c 1000\n");  // before the file even exists
  const auto file = SerialFile::Open(path_);
  EXPECT_EQ(file->Reserve(Counter("c"), kPort1), 1u);
  WriteText(temporary, "vireo-serials 1\ncounter c 1000\nreserved c 999 st COM1\n");
  EXPECT_EQ(file->Reserve(Counter("c"), kPort1), 2u);
  EXPECT_FALSE(std::filesystem::exists(temporary));
  WriteText(temporary, "half a li");
  EXPECT_EQ(SerialFile::Open(path_)->Reserve(Counter("c"), kPort1), 3u);
}

// A FILE.tmp that someone made a link to another file is removed, not
// written through.
TEST_F(SerialFileTest, ALeftoverTemporaryLinkIsNotWrittenThrough) {
  const std::string other = dir_.Path() + "/other.txt";
  WriteText(other, "keep me\n");
  std::filesystem::create_symlink(other, path_ + ".tmp");
  SerialFile::Open(path_)->Reserve(Counter("c"), kPort1);
  EXPECT_EQ(FileText(other), "keep me\n");
  EXPECT_EQ(FileText(path_), "vireo-serials 2\ncounter c 2\nreserved c 1 station-a - /dev/ttyUSB0 -\nend\n");
}

// Made afresh, the counters would start again at their first numbers.
TEST_F(SerialFileTest, AFileRemovedAfterOpeningIsNotMadeAfresh) {
  const auto file = SerialFile::Open(path_);
  file->Reserve(Counter("c"), kPort1);
  std::filesystem::remove(path_);
  EXPECT_EQ(ErrorOf([&] { file->Reserve(Counter("c"), kPort1); }),
            "the serial counter file " + path_ +
                " has gone since it was opened; it is not made afresh, so that no number is handed out twice");
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(SerialFileTest, SaysWhyItCannotOpen) {
  EXPECT_EQ(ErrorOf([&] { SerialFile::Open(""); }), "the serial counter file has no name");
  const std::string missing = dir_.Path() + "/no-such-folder/serials.txt";
  EXPECT_EQ(ErrorOf([&] { SerialFile::Open(missing); }), "cannot lock the serial counter file " + missing +
                                                               " (cannot open " + missing +
                                                               ".lock: No such file or directory)");
  std::filesystem::create_directory(path_);
  EXPECT_EQ(ErrorOf([&] { SerialFile::Open(path_); }),
            "cannot read the serial counter file " + path_ + " (not a plain file)");
}

}  // namespace
}  // namespace vireo::serials
