// A board's record names the file by the bytes the command read to send it:
// a package replaced under the same name between its choice and its reading
// (a build server copying a new version onto the line's share) must not give
// a record whose SHA-256 names a package no device got.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/Sha256.h"
#include "fonts/SendFontsCommand.h"
#include "serial/Tcomsocket.h"
#include "support/ManualClock.h"
#include "support/PackageBuilder.h"
#include "support/RecordingHost.h"
#include "support/TempDir.h"
#include "upgrade/BoardRun.h"
#include "upgrade/UpgradeCommand.h"

namespace vireo {
namespace {

using test::Bytes;

// The window as the command sees it, and a file that another program
// replaces while the command says it is reading it: after the choice, before
// (or, for an older record, after) the bytes are read.
class ReplacingHost final : public test::RecordingHost {
 public:
  std::string Path;
  Bytes Replacement;

  void AppendLog(const std::string& line) override {
    if (line.rfind("Reading", 0) == 0) test::TempDir::WriteTo(Path, Replacement);
    RecordingHost::AppendLog(line);
  }
};

Bytes FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes PackageForDevice(std::uint8_t deviceId) {
  return test::PackageBuilder().Header(deviceId, 128, 16, 256).Region(1, {0x0C, 0x94, 0x34, 0x00}).Trailer().Build();
}

TEST(BoardRunFactsTest, RecordNamesTheBytesTheCommandRead) {
  test::TempDir dir;
  const std::string sheet = std::string(VIREO_SOURCE_DIR) + "/samples/font-dejavu-mono.bmp";
  struct Case {
    const char* Name;
    const char* Command;
    Bytes Chosen;    // the file when it was chosen
    Bytes Replaced;  // what the command then read and sent
    std::optional<int> DeviceId;
  };
  Bytes otherSheet = FileBytes(sheet);
  otherSheet.back() ^= 0x01;  // one pixel changed: the same size, another font
  const std::vector<Case> cases = {
      {"upgrade", kUpgradeCommandName, PackageForDevice(5), PackageForDevice(7), 7},
      {"fonts", kFontsCommandName, FileBytes(sheet), otherSheet, std::nullopt},
  };
  for (const Case& c : cases) {
    ReplacingHost host;
    host.Port = dir.Path() + "/no-such-port";  // the file is read, then the port fails
    host.Path = dir.Write(std::string(c.Name) + ".file", c.Chosen);
    host.Replacement = c.Replaced;
    host.DialogAnswers.push_back(host.Path);
    BoardRunFacts facts(host, c.Command);
    TCOMSocket port;
    test::ManualClock clock;
    CommandContext ctx{facts, port, clock};
    const CommandResult result = std::string(c.Command) == kUpgradeCommandName
                                     ? UpgradeCommand().Run(ctx)
                                     : SendFontsCommand().Button1Click(ctx);
    EXPECT_EQ(result, CommandResult::DeviceFailed) << c.Name;
    // Replaced once more after the run: nothing reads it again.
    test::TempDir::WriteTo(host.Path, c.Chosen);

    const BoardRecord record = facts.Record(result, 1, "ann", 1);
    EXPECT_EQ(record.File, host.Path) << c.Name;
    EXPECT_EQ(record.FileSha256, Sha256Hex(c.Replaced)) << c.Name;
    EXPECT_NE(record.FileSha256, Sha256Hex(c.Chosen)) << c.Name;
    EXPECT_EQ(record.DeviceId, c.DeviceId) << c.Name;
  }
}

TEST(BoardRunFactsTest, FileThatCannotBeReadLeavesOnlyItsName) {
  test::TempDir dir;
  test::RecordingHost host;
  host.DialogAnswers.push_back(dir.Path() + "/missing.fw");
  BoardRunFacts facts(host, kUpgradeCommandName);
  TCOMSocket port;
  test::ManualClock clock;
  CommandContext ctx{facts, port, clock};
  const CommandResult result = UpgradeCommand().Run(ctx);
  EXPECT_EQ(result, CommandResult::FileError);
  const BoardRecord record = facts.Record(result, 3, "ann", 1);
  EXPECT_EQ(record.File, dir.Path() + "/missing.fw");
  EXPECT_EQ(record.FileSha256, "");
  EXPECT_EQ(record.FileCrc32, "");
  EXPECT_FALSE(record.DeviceId);
}

}  // namespace
}  // namespace vireo
