// vireo-boot pack, inspect and unpack as a firmware engineer runs them on the
// build's images, and an upgrade of a packed package on the simulated device.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "devsim/Record.h"
#include "devsim/Simulator.h"
#include "support/HexRecord.h"
#include "support/PackageBuilder.h"
#include "support/RunProgram.h"
#include "e2e/VireoBootProgram.h"
#include "support/TempDir.h"

namespace vireo {
namespace {

using test::HexRecord;

using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;

using test::VireoBoot;

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// One Intel HEX record with its checksum.

Bytes TextBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A flash image at 0x08000000 as a linker gives it: 300 bytes, a gap of 20
// bytes, 45 bytes more; and a raw EEPROM image of 37 bytes.
struct BuildOutput {
  Bytes FlashImage;  // the HEX's data as one image, the gap erased
  std::string Hex;
  Bytes Eeprom;
};

BuildOutput MakeBuildOutput() {
  BuildOutput b;
  Bytes first(300), second(45);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i * 3 + 1);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<std::uint8_t>(0xC0 + i);
  b.Hex = HexRecord(0x04, 0, {0x08, 0x00});
  for (std::size_t at = 0; at < first.size(); at += 16) {
    const std::size_t n = std::min<std::size_t>(16, first.size() - at);
    b.Hex += HexRecord(0x00, static_cast<std::uint16_t>(at), Bytes(first.begin() + at, first.begin() + at + n));
  }
  b.Hex += HexRecord(0x00, 320, second) + HexRecord(0x05, 0, {0x08, 0, 0, 0}) + ":00000001FF\n";
  b.FlashImage = first;
  b.FlashImage.resize(320, 0xFF);
  b.FlashImage.insert(b.FlashImage.end(), second.begin(), second.end());
  b.Eeprom.resize(37);
  for (std::size_t i = 0; i < b.Eeprom.size(); ++i) b.Eeprom[i] = static_cast<std::uint8_t>(0x3A + i);  // begins with ':'
  return b;
}

Bytes PaddedTo8(Bytes b) {
  b.resize((b.size() + 7) / 8 * 8, 0xFF);
  return b;
}

class PackageToolsTest : public ::testing::Test {
 protected:
  std::string Pack(const std::string& name, const std::vector<std::string>& extra, test::ProgramRun* runOut = nullptr) {
    const std::string out = dir_.Path() + "/" + name;
    std::vector<std::string> args = {"pack", "-o", out};
    args.insert(args.end(), extra.begin(), extra.end());
    const test::ProgramRun run = VireoBoot(args);
    if (runOut != nullptr) *runOut = run;
    return out;
  }
  test::TempDir dir_;
  BuildOutput build_ = MakeBuildOutput();
};

TEST_F(PackageToolsTest, PackInspectUnpackRoundTrip) {
  const std::string hex = dir_.Write("app.hex", TextBytes(build_.Hex));
  const std::string eeprom = dir_.Write("eeprom.bin", build_.Eeprom);
  test::ProgramRun run;
  const std::string package =
      Pack("app.fw", {"--device-id", "5", "--page-sizes", "256,16,128", "--flash", hex, "--eeprom", eeprom}, &run);
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Out.find("flash: " + hex + ", Intel HEX, 0x08000000 to 0x0800016C, 365 bytes"), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find("eeprom: " + eeprom + ", binary, 37 bytes"), std::string::npos) << run.Out;

  // inspect --json: the header, the region sizes and the CRC-32.
  const test::ProgramRun inspect = VireoBoot({"inspect", package, "--json"});
  ASSERT_EQ(inspect.Status, 0) << inspect.Out;
  Json described;
  for (const std::string& line : test::LinesOf(inspect.Out)) {
    const Json event = Json::parse(line);
    if (event["event"] == "package") described = event;
  }
  EXPECT_EQ(described["device_id"], 5);
  EXPECT_EQ(described["page_sizes"], (Json{{"flash", 256}, {"eeprom", 16}, {"flash_rbf", 128}}));
  EXPECT_EQ(described["region_sizes"], (Json{{"flash", 368}, {"eeprom", 40}, {"flash_rbf", 0}}));
  const Bytes file = ReadFile(package);
  char crc[9];
  std::snprintf(crc, sizeof crc, "%02X%02X%02X%02X", file[file.size() - 1], file[file.size() - 2], file[file.size() - 3],
                file[file.size() - 4]);
  EXPECT_EQ(described["crc32"], crc);

  // unpack: each region as the device receives it, and the header.
  const std::string out = dir_.Path() + "/unpacked";
  const test::ProgramRun unpack = VireoBoot({"unpack", package, "-o", out});
  ASSERT_EQ(unpack.Status, 0) << unpack.Err;
  EXPECT_EQ(ReadFile(out + "/flash.bin"), PaddedTo8(build_.FlashImage));
  EXPECT_EQ(ReadFile(out + "/eeprom.bin"), PaddedTo8(build_.Eeprom));
  EXPECT_EQ(ReadFile(out + "/flash_rbf.bin"), Bytes{});
  const Bytes header = ReadFile(out + "/header.txt");
  EXPECT_EQ(std::string(header.begin(), header.end()),
            std::string("DeviceID: 5\nFlashPageSize: 256\nEepromPageSize: 16\nFlashRbfPageSize: 128\nCRC32: ") + crc + "\n");

  // Packing the unpacked binaries again gives a package that the device
  // receives the same from (the lengths now count the fill bytes).
  const std::string again = Pack("again.fw", {"--device-id", "5", "--page-sizes", "256,16,128", "--flash",
                                              out + "/flash.bin", "--eeprom", out + "/eeprom.bin", "--rbf",
                                              out + "/flash_rbf.bin"}, &run);
  ASSERT_EQ(run.Status, 0) << run.Err;
  ASSERT_EQ(VireoBoot({"unpack", again, "-o", out + "2"}).Status, 0);
  for (const char* name : {"/flash.bin", "/eeprom.bin", "/flash_rbf.bin"}) {
    EXPECT_EQ(ReadFile(out + "2" + name), ReadFile(out + name)) << name;
  }
}

// Bad input: a clear message on stderr, the exit status, and no file at all
// where the package would have been (nor a temporary one beside it).
struct PackErrorCase {
  std::string Name;
  std::string Hex;  // the flash input
  std::string PageSizes;
  int Status;
  std::string OnStderr;
};

void PrintTo(const PackErrorCase& c, std::ostream* os) { *os << c.Name; }

class PackErrorTest : public PackageToolsTest, public ::testing::WithParamInterface<PackErrorCase> {};

TEST_P(PackErrorTest, ClearErrorAndNoOutputFile) {
  const PackErrorCase& c = GetParam();
  const std::string hex = dir_.Write("in.hex", TextBytes(c.Hex));
  test::ProgramRun run;
  const std::string package = Pack("out.fw", {"--device-id", "5", "--page-sizes", c.PageSizes, "--flash", hex}, &run);
  EXPECT_EQ(run.Status, c.Status);
  EXPECT_NE(run.Err.find(c.OnStderr), std::string::npos) << run.Err;
  EXPECT_TRUE(run.Out.empty()) << run.Out;
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) files.push_back(entry.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"in.hex"});
}

const std::string kGood = HexRecord(0, 0, {1, 2, 3}) + ":00000001FF\n";

INSTANTIATE_TEST_SUITE_P(
    Inputs, PackErrorTest,
    ::testing::Values(
        PackErrorCase{"HexChecksum", ":0300000001020304\n:00000001FF\n", "256,16,256", 3, "in.hex line 1: checksum error"},
        PackErrorCase{"HexOverlap", HexRecord(0, 0x10, {1, 2, 3}) + HexRecord(0, 0x11, {9}) + ":00000001FF\n", "256,16,256", 3,
                      "in.hex line 2: the data at 0x00000011 (1 bytes) overlaps data of an earlier record"},
        // A copy cut short, or a HEX the build is still writing: never packed with its tail missing.
        PackErrorCase{"HexWithoutEndRecord", HexRecord(0, 0, {1, 2, 3}) + HexRecord(0, 3, {4}), "256,16,256", 3,
                      "in.hex: no end-of-file record (:00000001FF) after line 2"},
        // Whatever begins like HEX is read as HEX: its errors are reported, it is never packed as a binary.
        PackErrorCase{"BrokenHexAfterAByteOrderMark", "\xEF\xBB\xBF\r\n:0300000001020304\n:00000001FF\n", "256,16,256", 3,
                      "in.hex line 2: checksum error"},
        PackErrorCase{"HexWithBinaryBytesInside", HexRecord(0, 0, {1, 2, 3}) + "\x80\x81\x82\n:00000001FF\n", "256,16,256", 3,
                      "in.hex line 2: not an Intel HEX record"},
        PackErrorCase{"StartAddressOfTwoBytes", HexRecord(0x05, 0, {0x08, 0x00}) + kGood, "256,16,256", 3,
                      "in.hex line 1: a start linear address record holds 4 data bytes"},
        // avr-gcc's flash HEX with the EEPROM section still in it.
        PackErrorCase{"AvrEepromSectionInAFlashHex",
                      HexRecord(0, 0, {0x0C, 0x94, 0x34, 0x00}) + HexRecord(0x04, 0, {0x00, 0x81}) + HexRecord(0, 0, {1, 2}) +
                          ":00000001FF\n",
                      "256,16,256", 3,
                      "in.hex: the data that ends at 0x00000003 (line 1) and the data at 0x00810000 (line 3) are more than "
                      "1 MiB apart; an image does not fill so wide a gap. The data at 0x00810000 and up is an AVR EEPROM "
                      "section: make the flash HEX without it (avr-objcopy -R .eeprom) and give the EEPROM image with "
                      "--eeprom; nothing was written"},
        PackErrorCase{"PageSizeZero", kGood, "256,0,256", 3, "the eeprom page size is 0"},
        PackErrorCase{"PageSizeTooLarge", kGood, "429483,16,256", 3, "the flash page size 429483 is too large"},
        PackErrorCase{"PageSizesNotNumbers", kGood, "256,16", 2, "--page-sizes takes three numbers"},
        PackErrorCase{"PageSizesWithASign", kGood, "256,-16,256", 2, "--page-sizes takes three numbers"}),
    [](const auto& info) { return info.param.Name; });

TEST_F(PackageToolsTest, MissingInputAndUnwritableOutputExitThree) {
  test::ProgramRun run;
  Pack("out.fw", {"--device-id", "5", "--page-sizes", "256,16,256", "--flash", dir_.Path() + "/none.hex"}, &run);
  EXPECT_EQ(run.Status, 3);
  EXPECT_NE(run.Err.find("Cannot open file " + dir_.Path() + "/none.hex"), std::string::npos) << run.Err;
  const std::string hex = dir_.Write("in.hex", TextBytes(kGood));
  Pack("no-such-folder/out.fw", {"--device-id", "5", "--page-sizes", "256,16,256", "--flash", hex}, &run);
  EXPECT_EQ(run.Status, 3);
  EXPECT_NE(run.Err.find("Cannot create file"), std::string::npos) << run.Err;
  // An input of 2 GiB is refused unread (a sparse file: no disk is used).
  const std::string huge = dir_.Path() + "/huge.bin";
  std::ofstream(huge).close();
  std::filesystem::resize_file(huge, 0x80000000ull);
  Pack("out.fw", {"--device-id", "5", "--page-sizes", "256,16,256", "--rbf", huge}, &run);
  EXPECT_EQ(run.Status, 3);
  EXPECT_NE(run.Err.find("File too large (2 GiB or more): " + huge), std::string::npos) << run.Err;
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/out.fw"));
  // A device ID beyond a byte is a wrong command line.
  Pack("out.fw", {"--device-id", "256", "--page-sizes", "256,16,256"}, &run);
  EXPECT_EQ(run.Status, 2);
}

// What editors and MS-DOS tools leave around the records: a byte-order
// mark, blank lines, trailing blanks and Ctrl-Z. The file is still HEX.
TEST_F(PackageToolsTest, PackReadsHexWithAByteOrderMarkAndACtrlZ) {
  std::string text = "\xEF\xBB\xBF\r\n";
  for (const std::string& line : test::LinesOf(build_.Hex)) text += line + "  \r\n";
  text += "\r\n\x1A";
  const std::string hex = dir_.Write("app.hex", TextBytes(text));
  test::ProgramRun run;
  const std::string package = Pack("app.fw", {"--device-id", "5", "--page-sizes", "256,16,128", "--flash", hex}, &run);
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Out.find("flash: " + hex + ", Intel HEX, 0x08000000 to 0x0800016C, 365 bytes"), std::string::npos) << run.Out;
  ASSERT_EQ(VireoBoot({"unpack", package, "-o", dir_.Path() + "/out"}).Status, 0);
  EXPECT_EQ(ReadFile(dir_.Path() + "/out/flash.bin"), PaddedTo8(build_.FlashImage));
}

// Runs vireo-boot with a limit on the size of the files it writes (2 blocks
// of 512 bytes, SIGXFSZ ignored), so that a write of more fails half-way
// with EFBIG as on a full disk.
test::ProgramRun VireoBootWithFileSizeLimit(const std::vector<std::string>& args) {
  std::vector<std::string> shell = {"-c", "ulimit -f 2 && trap '' XFSZ && exec \"$0\" \"$@\"", VIREO_BOOT};
  shell.insert(shell.end(), args.begin(), args.end());
  return test::RunProgram("/bin/sh", shell);
}

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A write that fails half-way keeps the package that was there, whole, and
// leaves no temporary file beside it.
TEST_F(PackageToolsTest, FailedPackKeepsTheOldPackage) {
  const std::string small = dir_.Write("small.bin", Bytes(40, 0x11));
  const std::string large = dir_.Write("large.bin", Bytes(64 * 1024, 0x22));
  test::ProgramRun run;
  const std::string package = Pack("app.fw", {"--device-id", "5", "--page-sizes", "256,16,256", "--flash", small}, &run);
  ASSERT_EQ(run.Status, 0) << run.Err;
  const Bytes before = ReadFile(package);

  run = VireoBootWithFileSizeLimit(
      {"pack", "-o", package, "--device-id", "6", "--page-sizes", "256,16,256", "--flash", large});
  EXPECT_EQ(run.Status, 3);
  EXPECT_NE(run.Err.find("Cannot write file " + package + " (File too large); nothing was written"), std::string::npos)
      << run.Err;
  EXPECT_TRUE(run.Out.empty()) << run.Out;
  EXPECT_EQ(ReadFile(package), before);
  EXPECT_EQ(FilesIn(dir_.Path()), (std::vector<std::string>{"app.fw", "large.bin", "small.bin"}));

  // The same limit with a package that fits: written and replaced.
  run = VireoBootWithFileSizeLimit({"pack", "-o", package, "--device-id", "6", "--page-sizes", "256,16,256", "--flash", small});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(ReadFile(package), before);
  EXPECT_EQ(FilesIn(dir_.Path()), (std::vector<std::string>{"app.fw", "large.bin", "small.bin"}));
}

// unpack into the folder of an earlier unpack: the folder then holds the new
// package's files only; a failure half-way leaves the earlier files, all of
// them, and nothing beside the folder.
TEST_F(PackageToolsTest, UnpackReplacesAnEarlierUnpackWholeOrNotAtAll) {
  test::ProgramRun run;
  const std::string first = Pack("first.fw", {"--device-id", "5", "--page-sizes", "256,16,128", "--flash",
                                              dir_.Write("f1.bin", Bytes(24, 0x31)), "--eeprom",
                                              dir_.Write("e1.bin", Bytes(8, 0x32)), "--rbf",
                                              dir_.Write("r1.bin", Bytes(16, 0x33))}, &run);
  ASSERT_EQ(run.Status, 0) << run.Err;
  const std::string second = Pack("second.fw", {"--device-id", "7", "--page-sizes", "128,16,128", "--flash",
                                                dir_.Write("f2.bin", Bytes(3000, 0x41))}, &run);
  ASSERT_EQ(run.Status, 0) << run.Err;
  const std::string out = dir_.Path() + "/unpacked";
  ASSERT_EQ(VireoBoot({"unpack", first, "-o", out}).Status, 0);
  const std::vector<Bytes> firstFiles = {ReadFile(out + "/flash.bin"), ReadFile(out + "/eeprom.bin"),
                                         ReadFile(out + "/flash_rbf.bin"), ReadFile(out + "/header.txt")};
  const std::vector<std::string> besideBefore = FilesIn(dir_.Path());

  // flash.bin of 3000 bytes does not fit under the limit: nothing changes.
  run = VireoBootWithFileSizeLimit({"unpack", second, "-o", out});
  EXPECT_EQ(run.Status, 3);
  EXPECT_NE(run.Err.find("(File too large); nothing was written"), std::string::npos) << run.Err;
  EXPECT_EQ((std::vector<Bytes>{ReadFile(out + "/flash.bin"), ReadFile(out + "/eeprom.bin"),
                                ReadFile(out + "/flash_rbf.bin"), ReadFile(out + "/header.txt")}),
            firstFiles);
  EXPECT_EQ(FilesIn(dir_.Path()), besideBefore);

  // Without the limit: the second package's files, and nothing of the first.
  run = VireoBoot({"unpack", second, "-o", out + "/"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(ReadFile(out + "/flash.bin"), Bytes(3000, 0x41));
  EXPECT_EQ(ReadFile(out + "/eeprom.bin"), Bytes{});
  EXPECT_EQ(ReadFile(out + "/flash_rbf.bin"), Bytes{});
  const Bytes header = ReadFile(out + "/header.txt");
  EXPECT_EQ(std::string(header.begin(), header.end()).substr(0, 12), "DeviceID: 7\n");
  EXPECT_EQ(FilesIn(out), (std::vector<std::string>{"eeprom.bin", "flash.bin", "flash_rbf.bin", "header.txt"}));
  EXPECT_EQ(FilesIn(dir_.Path()), besideBefore);
}

// A folder that holds anything unpack does not write is not an earlier
// unpack's: it is refused and left as it is. So is a file of that name.
TEST_F(PackageToolsTest, UnpackRefusesAFolderWithOtherFiles) {
  const std::string package = dir_.Write("p.fw", test::ExamplePackage());
  const std::string out = dir_.Path() + "/work";
  std::filesystem::create_directory(out);
  dir_.Write("work/notes.txt", TextBytes("keep me"));
  dir_.Write("work/flash.bin", TextBytes("old"));
  test::ProgramRun run = VireoBoot({"unpack", package, "-o", out});
  EXPECT_EQ(run.Status, 3);
  EXPECT_NE(run.Err.find(out + " holds notes.txt, which unpack does not write"), std::string::npos) << run.Err;
  EXPECT_EQ(FilesIn(out), (std::vector<std::string>{"flash.bin", "notes.txt"}));
  EXPECT_EQ(ReadFile(out + "/flash.bin"), TextBytes("old"));

  const std::string file = dir_.Write("plain", TextBytes("x"));
  run = VireoBoot({"unpack", package, "-o", file});
  EXPECT_EQ(run.Status, 3);
  EXPECT_NE(run.Err.find(file + " exists and is not a folder"), std::string::npos) << run.Err;
  EXPECT_EQ(ReadFile(file), TextBytes("x"));

  // An empty folder is taken, and a missing one is made with its parents.
  std::filesystem::create_directory(dir_.Path() + "/empty");
  EXPECT_EQ(VireoBoot({"unpack", package, "-o", dir_.Path() + "/empty"}).Status, 0);
  EXPECT_EQ(FilesIn(dir_.Path() + "/empty").size(), 4u);
  EXPECT_EQ(VireoBoot({"unpack", package, "-o", dir_.Path() + "/a/b/c"}).Status, 0);
  EXPECT_EQ(FilesIn(dir_.Path() + "/a/b/c").size(), 4u);
}

TEST_F(PackageToolsTest, UnpackOfABadPackageWritesNothing) {
  const std::string bad = dir_.Write("bad.fw", {0x04});
  const std::string out = dir_.Path() + "/out";
  const test::ProgramRun run = VireoBoot({"unpack", bad, "-o", out});
  EXPECT_EQ(run.Status, 3);
  EXPECT_EQ(test::LinesOf(run.Out).back(), "Firmware error: unknown header 04.");
  EXPECT_FALSE(std::filesystem::exists(out));
}

// The packed HEX image reaches the simulated device byte for byte.
TEST_F(PackageToolsTest, PackedPackageUpgradesTheSimulatedDevice) {
  const std::string hex = dir_.Write("app.hex", TextBytes(build_.Hex));
  test::ProgramRun run;
  const std::string package = Pack("app.fw", {"--device-id", "5", "--page-sizes", "128,16,256", "--flash", hex}, &run);
  ASSERT_EQ(run.Status, 0) << run.Err;

  devsim::Simulator sim(devsim::SimulatorOptions{});
  sim.Start();
  const test::ProgramRun upgrade = VireoBoot({"upgrade", package, "--port", sim.SlavePath()});
  EXPECT_EQ(upgrade.Status, 0) << upgrade.Out << upgrade.Err;
  ASSERT_TRUE(sim.WaitForRestart(std::chrono::seconds(5)));
  sim.Stop();
  const devsim::Record record = sim.Record();
  ASSERT_NE(record.LastRegion(blcCmdWriteFlash), nullptr);
  Bytes expected = PaddedTo8(build_.FlashImage);
  expected.resize(384, 0x00);  // 3 pages of 128, filled up by the page transfer
  EXPECT_EQ(record.LastRegion(blcCmdWriteFlash)->Bytes, expected);
}

}  // namespace
}  // namespace vireo
