// The run lock of a serial port: the lock file at the device's path (its
// number and incarnation), what may and may not stand at that path, one lock
// for every name of a live device, a lock of its own for a new device that
// got the number of one gone, and the holder named in a refusal.

#include "serial/PortLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "tests/support/PtyPair.h"
#include "tests/support/TempDir.h"

namespace vireo {
namespace {

class PortLockTest : public ::testing::Test {
 protected:
  PortLockTest() : lockPath_(PortLockName(pty_.Path())) { RemoveLockPath(); }
  ~PortLockTest() override { RemoveLockPath(); }
  void RemoveLockPath() {
    std::error_code ec;
    std::filesystem::remove_all(lockPath_, ec);
  }

  test::PtyPair pty_;
  test::TempDir dir_;
  std::string lockPath_;
};

std::string HeldBy(pid_t pid, const std::string& lockPath) {
  return "held by another Vireo Boot Loader run: PID " + std::to_string(pid) + " (" + lockPath + ")";
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Another run, in a process of its own, holding the lock of `port` until it
// is destroyed (or killed).
class HolderProcess {
 public:
  explicit HolderProcess(const std::string& port) {
    int ready[2];
    int hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      PortLock lock;
      const char taken = lock.Take(port) && lock.Held() ? '1' : '0';
      [[maybe_unused]] const ssize_t sent = ::write(ready[1], &taken, 1);
      char end;
      [[maybe_unused]] const ssize_t got = ::read(hold[0], &end, 1);  // until the test closes its end
      lock.Release();
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char taken = '0';
    holds_ = ::read(ready[0], &taken, 1) == 1 && taken == '1';
    ::close(ready[0]);
  }
  ~HolderProcess() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  HolderProcess(const HolderProcess&) = delete;
  HolderProcess& operator=(const HolderProcess&) = delete;

  pid_t Pid() const { return pid_; }
  bool Holds() const { return holds_; }
  // The run ends as a killed one does, without letting go itself.
  void Kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool holds_ = false;
};

TEST_F(PortLockTest, OneRunAtATimeAndFreeAgainOnRelease) {
  ASSERT_FALSE(lockPath_.empty());
  PortLock first;
  ASSERT_TRUE(first.Take(pty_.Path())) << first.Why();
  EXPECT_TRUE(first.Held());

  PortLock second;
  EXPECT_FALSE(second.Take(pty_.Path()));
  EXPECT_FALSE(second.Held());
  EXPECT_EQ(second.Why(), HeldBy(::getpid(), lockPath_));

  // Letting go removes the file: none is left behind for every device that ever was.
  first.Release();
  EXPECT_FALSE(Exists(lockPath_));
  EXPECT_TRUE(second.Take(pty_.Path())) << second.Why();
  // Moving the lock keeps it held.
  PortLock moved = std::move(second);
  EXPECT_TRUE(moved.Held());
  EXPECT_FALSE(first.Take(pty_.Path()));
}

// A device reached through a link (as /dev/serial/by-id/... is) is the same
// device: the same key, the same lock file, the same lock.
TEST_F(PortLockTest, ALinkToTheDeviceIsTheSameLock) {
  const std::string link = dir_.Path() + "/by-id-adapter";
  ASSERT_EQ(::symlink(pty_.Path().c_str(), link.c_str()), 0);
  EXPECT_EQ(PortDeviceKey(link), PortDeviceKey(pty_.Path()));
  EXPECT_EQ(PortLockName(link), lockPath_);

  PortLock viaLink;
  ASSERT_TRUE(viaLink.Take(link)) << viaLink.Why();
  PortLock viaDevice;
  EXPECT_FALSE(viaDevice.Take(pty_.Path()));

  // Another device has a lock of its own.
  test::PtyPair other;
  EXPECT_NE(PortDeviceKey(other.Path()), PortDeviceKey(pty_.Path()));
  PortLock otherLock;
  EXPECT_TRUE(otherLock.Take(other.Path())) << otherLock.Why();
}

// A device the kernel registers (here /dev/ptmx, which every machine with
// ptys has; a ttyUSB or ttyS is the same) is named by its folder in sysfs,
// whichever node or link reaches it; a pty, which has none, by its node.
TEST_F(PortLockTest, ARegisteredDeviceIsNamedByItsSysfsFolderAPtyByItsNode) {
  struct stat folder {};
  if (::stat("/sys/dev/char/5:2", &folder) != 0) GTEST_SKIP() << "no sysfs here";
  const std::string sysLock = "/tmp/vireo-boot-port-5-2-sys" + std::to_string(folder.st_ino) + ".lock";
  EXPECT_EQ(PortLockName("/dev/ptmx"), sysLock);
  EXPECT_EQ(PortDeviceKey("/dev/ptmx"), "5:2 sys" + std::to_string(folder.st_ino));
  const std::string link = dir_.Path() + "/ptmx-link";
  ASSERT_EQ(::symlink("/dev/ptmx", link.c_str()), 0);
  EXPECT_EQ(PortLockName(link), sysLock);

  struct stat node {};
  ASSERT_EQ(::stat(pty_.Path().c_str(), &node), 0);
  EXPECT_EQ(lockPath_, "/tmp/vireo-boot-port-" + std::to_string(major(node.st_rdev)) + "-" +
                           std::to_string(minor(node.st_rdev)) + "-pts" + std::to_string(node.st_dev) + "-" +
                           std::to_string(node.st_ctim.tv_sec * 1000000000LL + node.st_ctim.tv_nsec) + ".lock");
  // Bytes through the pty move only its node's times of access and
  // modification (and those at most every 8 s): the name stays.
  pty_.Send({0x55});
  EXPECT_EQ(PortLockName(pty_.Path()), lockPath_);
}

// A run in another process holds the lock of a live pty: a second run is
// refused and told the holder's process id, through the pty's path and a
// link to it alike, for as long as the holder lives; a holder killed without
// letting go leaves its file, and the next run takes it.
TEST_F(PortLockTest, ASecondRunIsRefusedNamingTheHoldersProcess) {
  const std::string link = dir_.Path() + "/by-id-adapter";
  ASSERT_EQ(::symlink(pty_.Path().c_str(), link.c_str()), 0);
  HolderProcess holder(link);
  ASSERT_TRUE(holder.Holds());
  ASSERT_NE(holder.Pid(), ::getpid());
  for (const std::string& name : {pty_.Path(), link}) {
    PortLock second;
    EXPECT_FALSE(second.Take(name)) << name;
    EXPECT_EQ(second.Why(), HeldBy(holder.Pid(), lockPath_)) << name;
  }
  holder.Kill();
  ASSERT_TRUE(Exists(lockPath_));
  PortLock next;
  EXPECT_TRUE(next.Take(pty_.Path())) << next.Why();
  PortLock after;
  EXPECT_FALSE(after.Take(pty_.Path()));
  EXPECT_EQ(after.Why(), HeldBy(::getpid(), lockPath_));  // the new holder's record, not the killed one's
}

// A lock file locked by something that wrote no record (a holder that has
// only just locked it): still refused, without a process to name.
TEST_F(PortLockTest, AHolderWithoutARecordIsRefusedWithoutAProcess) {
  const int fd = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  PortLock lock;
  EXPECT_FALSE(lock.Take(pty_.Path()));
  EXPECT_EQ(lock.Why(), "held by another Vireo Boot Loader run (" + lockPath_ + ")");
  ::close(fd);
}

// The fault seen on a busy machine: a run still holds the lock of a pty that
// has since been closed, and the kernel gives the next pty the same number.
// That new pty is another device: the lock of the gone one does not refuse a
// run on it, while two runs on the new one still exclude each other. Ptys are
// opened and closed a few at a time, at once, so that the kernel hands the
// freed numbers out again (it gives the lowest one free) and so that the new
// ones would be made within the same tick of the kernel's clock (4 ms here)
// as the old ones, were the lock not to let that tick pass; the rounds are a
// bound for a machine where other programs take the freed numbers first.
TEST(PortLockReuse, ALockHeldForAClosedPtyDoesNotRefuseANewPtyOfTheSameNumber) {
  constexpr int kPtys = 3;
  constexpr int kReusesWanted = 12;
  int reused = 0;
  int round = 0;
  for (; round < 300 && reused < kReusesWanted; ++round) {
    std::map<std::string, std::string> oldLocks;  // pty path -> the lock held for it
    std::vector<std::unique_ptr<PortLock>> held;
    {
      std::vector<std::unique_ptr<test::PtyPair>> old;
      for (int i = 0; i < kPtys; ++i) {
        old.push_back(std::make_unique<test::PtyPair>());
        held.push_back(std::make_unique<PortLock>());
        ASSERT_TRUE(held.back()->Take(old.back()->Path())) << held.back()->Why();
        oldLocks[old.back()->Path()] = PortLockName(old.back()->Path());
      }
    }  // the old ptys are closed; their locks stay held
    std::vector<std::unique_ptr<test::PtyPair>> fresh;
    for (int i = 0; i < kPtys; ++i) fresh.push_back(std::make_unique<test::PtyPair>());
    for (const auto& pty : fresh) {
      const auto old = oldLocks.find(pty->Path());
      if (old == oldLocks.end()) continue;
      SCOPED_TRACE(pty->Path());
      ++reused;
      const std::string lockPath = PortLockName(pty->Path());
      EXPECT_NE(lockPath, old->second);
      PortLock run;
      EXPECT_TRUE(run.Take(pty->Path())) << run.Why();
      PortLock second;
      EXPECT_FALSE(second.Take(pty->Path()));
      EXPECT_EQ(second.Why(), HeldBy(::getpid(), lockPath));
    }
    for (const auto& lock : held) EXPECT_TRUE(lock->Held());
  }
  EXPECT_GT(reused, 0) << "no pty number came back in " << round << " rounds";
}

// Made by a user with a tight umask, the file still lets every user's run lock it.
TEST_F(PortLockTest, LockFileIsReadableAndWritableByEveryoneWhateverTheUmask) {
  const mode_t before = ::umask(077);
  PortLock lock;
  const bool taken = lock.Take(pty_.Path());
  ::umask(before);
  ASSERT_TRUE(taken) << lock.Why();
  struct stat st {};
  ASSERT_EQ(::lstat(lockPath_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

// A name that opens no device has nothing to lock: its connection fails and says why.
TEST(PortLockNames, NameWithoutADeviceTakesNothing) {
  for (const std::string name : {"/dev/vireo-no-such-device", "com3", "COM0"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(PortLockName(name), "");
    EXPECT_EQ(PortDeviceKey(name), "");
    PortLock lock;
    EXPECT_TRUE(lock.Take(name));
    EXPECT_FALSE(lock.Held());
  }
}

// Anything but a regular file at the lock path is refused at once, never
// opened as a lock and never waited on (a FIFO opened the ordinary way would
// block until someone wrote to it).
struct PlantedCase {
  std::string Name;
  std::function<void(const std::string& lockPath, const std::string& dir)> Plant;
  std::string Why;  // the reason's end
};

class PlantedLockPathTest : public PortLockTest, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedLockPathTest, IsRefusedAtOnce) {
  const PlantedCase& c = GetParam();
  c.Plant(lockPath_, dir_.Path());
  const auto start = std::chrono::steady_clock::now();
  PortLock lock;
  EXPECT_FALSE(lock.Take(pty_.Path()));
  // A guard against a hang (a FIFO opened the ordinary way waits for a
  // writer for ever), not a measure: 10 s, which no busy machine takes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(lock.Held());
  EXPECT_EQ(lock.Why(), "refused: its lock file " + lockPath_ + " " + c.Why);
  // What was planted is left as it was.
  struct stat st {};
  EXPECT_EQ(::lstat(lockPath_.c_str(), &st), 0);
  EXPECT_FALSE(S_ISREG(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(
    Planted, PlantedLockPathTest,
    ::testing::Values(
        PlantedCase{"Fifo", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); },
                    "is not a regular file (remove it)"},
        PlantedCase{"Directory", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkdir(p.c_str(), 0777), 0); },
                    "cannot be opened: Is a directory"},
        // A link, even to a harmless regular file, is never followed.
        PlantedCase{"LinkToAFile",
                    [](const std::string& p, const std::string& dir) {
                      const std::string target = dir + "/target";
                      std::ofstream(target) << "x";
                      ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0);
                    },
                    "is a link (remove it)"}),
    [](const auto& info) { return info.param.Name; });

}  // namespace
}  // namespace vireo
