// Whole-file writes: a file or a folder is replaced in one step, and a
// failure at any step keeps what was there.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include "base/Exception.h"
#include "base/FileNames.h"
#include "base/FileWrites.h"

namespace vireo {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// A fresh folder of this test's own, removed with everything in it.
class FileWritesTest : public ::testing::Test {
 protected:
  FileWritesTest() {
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    folder_ = Utf8Name(fs::temp_directory_path()) + "/vireo-writes-" + std::to_string(stamp) + "-" +
              std::to_string(counter++);
    fs::create_directory(SystemPath(folder_));
  }
  ~FileWritesTest() override { RemoveFolderTree(folder_); }

  std::string In(const std::string& name) const { return folder_ + "/" + name; }

  static Bytes Read(const std::string& path) {
    std::ifstream in(SystemPath(path), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  // The names in a folder (UTF-8), sorted.
  static std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(SystemPath(folder))) {
      names.push_back(Utf8Name(entry.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string folder_;
};

TEST_F(FileWritesTest, SaveWritesAndReplacesLeavingNothingBeside) {
  const std::string path = In("app.fw");
  SaveWholeFile(path, Bytes{1, 2, 3});
  EXPECT_EQ(Read(path), (Bytes{1, 2, 3}));
  SaveWholeFile(path, Bytes(5000, 7));
  EXPECT_EQ(Read(path), Bytes(5000, 7));
  SaveWholeFile(path, Bytes{});
  EXPECT_EQ(Read(path), Bytes{});
  EXPECT_EQ(Names(folder_), std::vector<std::string>{"app.fw"});
}

// A name outside every ANSI code page reaches the file system as it is.
TEST_F(FileWritesTest, NamesAreUtf8) {
  const std::string name = "\xC5\x81\xC3\xB3\x64\xC5\xBA-\xE6\x97\xA5\xE6\x9C\xAC.fw";  // "Łódź-日本.fw"
  SaveWholeFile(In(name), Bytes{9});
  EXPECT_EQ(Names(folder_), std::vector<std::string>{name});
  EXPECT_EQ(Read(In(name)), Bytes{9});
}

// The rename fails (a folder holds the name): the folder is kept, and no
// temporary file is left.
TEST_F(FileWritesTest, AFailedRenameKeepsWhatWasThere) {
  fs::create_directory(SystemPath(In("app.fw")));
  SaveWholeFile(In("app.fw/inside"), Bytes{4});
  try {
    SaveWholeFile(In("app.fw"), Bytes{1, 2, 3});
    FAIL() << "written over a folder";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot write file " + In("app.fw") + " ("), std::string::npos) << e.what();
  }
  EXPECT_TRUE(fs::is_directory(SystemPath(In("app.fw"))));
  EXPECT_EQ(Read(In("app.fw/inside")), Bytes{4});
  EXPECT_EQ(Names(folder_), std::vector<std::string>{"app.fw"});

  // A folder that does not exist: nothing to create the file in.
  EXPECT_THROW(SaveWholeFile(In("none/app.fw"), Bytes{1}), Exception);
  EXPECT_EQ(Names(folder_), std::vector<std::string>{"app.fw"});
}

#ifdef _WIN32
// Another program holds the package open without sharing it: the new one
// cannot take its place, and the old one stays whole (it was never deleted).
TEST_F(FileWritesTest, APackageHeldOpenIsKept) {
  const std::string path = In("app.fw");
  SaveWholeFile(path, Bytes{1, 2, 3});
  const HANDLE held = ::CreateFileW(SystemPath(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_THROW(SaveWholeFile(path, Bytes(100, 5)), Exception);
  ::CloseHandle(held);
  EXPECT_EQ(Read(path), (Bytes{1, 2, 3}));
  EXPECT_EQ(Names(folder_), std::vector<std::string>{"app.fw"});
}
#endif

// A folder built beside the target takes its place whole; the old one is
// handed back, whole, for removal.
TEST_F(FileWritesTest, AFolderTakesThePlaceOfAnother) {
  const std::string target = In("out");
  std::string fresh = MakeFolderBeside(target);
  EXPECT_NE(MakeFolderBeside(target), fresh);  // never the same folder twice
  WriteNewFile(fresh + "/a.bin", Bytes{1});
  EXPECT_THROW(WriteNewFile(fresh + "/a.bin", Bytes{2}), Exception);  // never over an existing file
  EXPECT_EQ(PutFolderInPlace(fresh, target), "");
  EXPECT_EQ(Names(target), std::vector<std::string>{"a.bin"});

  fresh = MakeFolderBeside(target);
  WriteNewFile(fresh + "/b.bin", Bytes{2});
  const std::string old = PutFolderInPlace(fresh, target);
  ASSERT_FALSE(old.empty());
  EXPECT_EQ(Names(target), std::vector<std::string>{"b.bin"});
  EXPECT_EQ(Names(old), std::vector<std::string>{"a.bin"});
  RemoveFolderTree(old);
  EXPECT_FALSE(fs::exists(SystemPath(old)));
}

}  // namespace
}  // namespace vireo
