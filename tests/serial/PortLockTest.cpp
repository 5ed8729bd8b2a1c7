// The run lock of a serial port: the lock file at the device number's path,
// what may and may not stand at that path, and one lock for every name of a
// device.

#include "serial/PortLock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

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

TEST_F(PortLockTest, OneRunAtATimeAndFreeAgainOnRelease) {
  ASSERT_FALSE(lockPath_.empty());
  PortLock first;
  ASSERT_TRUE(first.Take(pty_.Path())) << first.Why();
  EXPECT_TRUE(first.Held());

  PortLock second;
  EXPECT_FALSE(second.Take(pty_.Path()));
  EXPECT_FALSE(second.Held());
  EXPECT_EQ(second.Why(), "held by another Vireo Boot Loader run (" + lockPath_ + ")");

  first.Release();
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
