#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "station/BoardTrigger.h"
#include "support/TempDir.h"

namespace vireo::station {
namespace {

// A live adapter's node whose mode or owner udev changes (at every event it
// handles) is the same appearance: a board on it is not taken for the next
// one. The node made again (the adapter plugged in again) is another.
TEST(PortIdentity, ALiveNodesModeChangedIsTheSameAppearanceANodeMadeAgainIsNot) {
  test::TempDir dir;
  const std::string node = dir.Path() + "/ttyUSB0";
  if (::mknod(node.c_str(), S_IFCHR | 0660, makedev(188, 0)) != 0) {
    GTEST_SKIP() << "cannot make a device node here (" << std::strerror(errno) << "): needs root";
  }
  const std::string link = dir.Path() + "/fixture";
  std::filesystem::create_symlink(node, link);
  const std::string first = PortIdentity(link);
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(::chmod(node.c_str(), 0666), 0);
  ASSERT_EQ(::lchown(link.c_str(), 0, 0), 0);
  EXPECT_EQ(PortIdentity(link), first);

  // Made again, with the old one still held open as a device's would not
  // be: another inode.
  const std::string moved = dir.Path() + "/old";
  std::filesystem::rename(node, moved);
  ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0660, makedev(188, 0)), 0);
  EXPECT_NE(PortIdentity(link), first);
}

}  // namespace
}  // namespace vireo::station
