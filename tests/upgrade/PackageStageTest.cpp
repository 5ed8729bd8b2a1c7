/*
 * Runs InspectPackage on real files in a temporary folder and compares its result and the lines it
 * logs. The stage announces the read, opens and sizes the file, logs the size, and then parses the
 * package, so the last line logged shows how far it came. Failures of the file or its stream are
 * logged as "Error: [...]" and faults in the package's content as "Firmware error: ...", but both
 * return FileError.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/PackageBuilder.h"
#include "support/RecordingHost.h"
#include "support/TempDir.h"
#include "base/FileImage.h"
#include "upgrade/PackageStage.h"

namespace vireo {
namespace {

using Lines = std::vector<std::string>;

// GoogleTest makes a new fixture for each test, so the recorded lines start empty.
class PackageStageTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  test::RecordingHost host_;
};

TEST_F(PackageStageTest, WorkedExampleLogsSixLinesAndMayBeSent) {
  const std::string path = dir_.Write("example.fw", test::ExamplePackage());
  EXPECT_EQ(InspectPackage(host_, path), CommandResult::Succeeded);
  EXPECT_EQ(host_.Lines, (Lines{"Reading file...", "The file size was read: 45 bytes.", "DeviceID: 5 (05).",
                                "Flash page size: 128.", "EEPROM page size: 16.", "FlashRbf page size: 256."}));
}

TEST_F(PackageStageTest, MissingFileCannotBeOpened) {
  const std::string path = dir_.Path() + "/missing.fw";
  EXPECT_EQ(InspectPackage(host_, path), CommandResult::FileError);
  EXPECT_EQ(host_.Lines, (Lines{"Reading file...", "Error: [Cannot open file " + path + "]."}));
}

// POSIX lets a folder be opened for reading, so this is a different case from a missing file,
// though the user must see the same line.
TEST_F(PackageStageTest, FolderCannotBeOpened) {
  EXPECT_EQ(InspectPackage(host_, dir_.Path()), CommandResult::FileError);
  EXPECT_EQ(host_.Lines, (Lines{"Reading file...", "Error: [Cannot open file " + dir_.Path() + "]."}));
}

TEST_F(PackageStageTest, UnreadableFileCannotBeOpened) {
  // Mode 0 does not keep root from reading, so the expected failure would not occur.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string path = dir_.Write("locked.fw", test::ExamplePackage());
  chmod(path.c_str(), 0);
  EXPECT_EQ(InspectPackage(host_, path), CommandResult::FileError);
  EXPECT_EQ(host_.Lines.back(), "Error: [Cannot open file " + path + "].");
}

TEST_F(PackageStageTest, RegionRunningPastTheEndIsAStreamReadError) {
  // The raw bytes declare a region of 9 bytes (a 4-byte length, low byte first) but hold one. The
  // header takes 14 bytes, and with these 6 the file has 20.
  const std::string path = dir_.Write("cut.fw", test::PackageBuilder().Header(5, 128, 16, 256).Raw({0x01, 9, 0, 0, 0, 1}).Build());
  EXPECT_EQ(InspectPackage(host_, path), CommandResult::FileError);
  EXPECT_EQ(host_.Lines.back(), "Error: [Stream read error].");
  EXPECT_EQ(host_.Lines[1], "The file size was read: 20 bytes.");
}

// A size of 0 is no read error: the size line still appears, and the refusal comes from the
// parser.
TEST_F(PackageStageTest, EmptyFileIsReadButRefused) {
  const std::string path = dir_.Write("empty.fw", {});
  EXPECT_EQ(InspectPackage(host_, path), CommandResult::FileError);
  EXPECT_EQ(host_.Lines, (Lines{"Reading file...", "The file size was read: 0 bytes.", "Firmware error: no header."}));
}

TEST_F(PackageStageTest, PackageErrorStopsTheStage) {
  const std::string path = dir_.Write("bad.fw", {0x04});
  EXPECT_EQ(InspectPackage(host_, path), CommandResult::FileError);
  EXPECT_EQ(host_.Lines.back(), "Firmware error: unknown header 04.");
}

TEST_F(PackageStageTest, FileOfTwoGibibytesIsRefusedUnread) {
  const std::string path = dir_.Path() + "/huge.fw";
  // A sparse file: no disk space is used and nothing is read.
  ASSERT_EQ(truncate(dir_.Write("huge.fw", {}).c_str(), static_cast<off_t>(kMaxFileSize)), 0);
  // The limit itself is already too large. The missing size line shows that the refusal comes
  // before the size is logged.
  EXPECT_EQ(InspectPackage(host_, path), CommandResult::FileError);
  EXPECT_EQ(host_.Lines, (Lines{"Reading file...", "Error: [File too large (2 GiB or more): " + path + "]."}));
}

}  // namespace
}  // namespace vireo
