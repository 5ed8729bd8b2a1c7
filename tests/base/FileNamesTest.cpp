// The folder part of a remembered file name, where the file dialogs open:
// on Linux "\" is part of a name, on Windows it ends a folder as "/" does.

#include <gtest/gtest.h>

#include <string>

#include "base/CommandScope.h"
#include "base/FileNames.h"

namespace vireo {
namespace {

// Runs FolderOf over one table of paths with the separators of both systems, so neither split
// needs its own system to be tested. The folder keeps its last separator, and a path without any
// gives an empty text. FileDialogFor is then checked with the separators of the running system.
struct FolderCase {
  const char* Name;
  std::string Path;
  std::string OnLinux;    // separators "/"
  std::string OnWindows;  // separators "\" and "/"
};

class FolderOfTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(FolderOfTest, SplitsAtTheSystemsSeparators) {
  const FolderCase& c = GetParam();
  EXPECT_EQ(FolderOf(c.Path, "/"), c.OnLinux);
  EXPECT_EQ(FolderOf(c.Path, "\\/"), c.OnWindows);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FolderOfTest,
    ::testing::Values(FolderCase{"LinuxPath", "/srv/fw/demo.fw", "/srv/fw/", "/srv/fw/"},
                      FolderCase{"BackslashInALinuxName", "/srv/fw/bench\\2.fw", "/srv/fw/", "/srv/fw/bench\\"},
                      FolderCase{"BackslashInALinuxFolder", "/srv/a\\b/demo.fw", "/srv/a\\b/", "/srv/a\\b/"},
                      FolderCase{"WindowsPath", "C:\\fw\\demo.fw", "", "C:\\fw\\"},
                      FolderCase{"MixedWindowsPath", "C:\\fw/new\\demo.fw", "C:\\fw/", "C:\\fw/new\\"},
                      FolderCase{"NameAlone", "demo.fw", "", ""},
                      FolderCase{"Empty", "", "", ""},
                      FolderCase{"FolderOnly", "/srv/fw/", "/srv/fw/", "/srv/fw/"}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.Name); });

TEST(FileDialogFor, OpensInTheFolderOfTheRememberedNameAsThisSystemSplitsIt) {
  // The folder expected below depends on this: with the backslash as a separator too, it would
  // reach to fw\.
  EXPECT_EQ(FolderSeparators(), "/");
  const FileDialogOptions dialog = FileDialogFor("Open firmware", "", ".fw", "/home/tech/line\\3/fw\\v5.fw");
  EXPECT_EQ(dialog.InitialDir, "/home/tech/line\\3/");
  EXPECT_EQ(dialog.FileName, "/home/tech/line\\3/fw\\v5.fw");
}

}  // namespace
}  // namespace vireo
