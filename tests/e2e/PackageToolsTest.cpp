// vireo-boot pack, inspect and unpack as a firmware engineer runs them on the
// build's images, and an upgrade of a packed package on the simulated device.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "devsim/Record.h"
#include "devsim/Simulator.h"
#include "support/HexRecord.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace vireo {
namespace {

using test::HexRecord;

using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;

test::ProgramRun VireoBoot(const std::vector<std::string>& args) { return test::RunProgram(VIREO_BOOT, args); }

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
