// vireo-boot fonts and vireo-boot font-preview as a technician runs them:
// the real program as a subprocess, its stdout and its exit status.

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "devsim/Simulator.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "upgrade/BootFrame.h"

namespace vireo {
namespace {

// Each test starts the built vireo-boot program and judges it by its exit status, its output and
// what it leaves behind. The sending tests pair it with a simulated device on its own port and
// read the device's record once the program has ended. The table of exit cases runs without a
// device, its placeholder arguments replaced by paths made for each case. The last test reads the
// written preview's size back with libpng.
const std::string kSample = VIREO_SOURCE_DIR "/samples/font-dejavu-mono.bmp";

// Runs vireo-boot with `args` to its end.
test::ProgramRun RunVireoBoot(const std::vector<std::string>& args) { return test::RunProgram(VIREO_BOOT, args); }

// The length test comes first because text.size() - tail.size() is unsigned: with a shorter text
// it would wrap to a huge position and compare would throw.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(VireoBootFonts, SendsTheSampleSheetAndExitsZero) {
  devsim::SimulatorOptions options;
  // At 264 bytes a page the 16320-byte glyph stream fills 61 pages (16104 bytes) and leaves 216
  // bytes for a 62nd, hence the 62 pages expected below, 1582 to 1643.
  options.PageSize[blcCmdWriteFlash] = 264;
  devsim::Simulator sim(options);
  sim.Start();
  const test::ProgramRun run = RunVireoBoot({"fonts", kSample, "--port", sim.SlavePath(), "--speed", "115200"});
  sim.Stop();
  EXPECT_EQ(run.Status, 0) << run.Out;
  // rfind from position 0 can match only at the start, so this checks the opening lines and leaves
  // the per-page lines after them open.
  EXPECT_EQ(run.Out.rfind("Reading a file...\nThe file size was read: 74518 bytes.\nConnecting....\nConnected.\nPort: " +
                              sim.SlavePath() + "\nBaudrate: 115200\nFonts sending...\n",
                          0),
            0u)
      << run.Out;
  EXPECT_TRUE(EndsWith(run.Out, "   Page sent successfully.\nFonts sending is completed successfully.\nPort disconnected.\n"))
      << run.Out;
  const devsim::Record record = sim.Record();
  const devsim::RegionImage* font = record.LastRegion(blcCmdWriteFlash);
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(font->FirstPage, 1582);
  EXPECT_EQ(font->Pages, 62u);
}

// A speed without a standard code: the line runs at it, and the device's
// side of the line sees it.
TEST(VireoBootFonts, SendsAtASpeedWithoutAStandardCode) {
  devsim::SimulatorOptions options;
  options.PageSize[blcCmdWriteFlash] = 264;
  devsim::Simulator sim(options);
  sim.Start();
  const test::ProgramRun run = RunVireoBoot({"fonts", kSample, "--port", sim.SlavePath(), "--speed", "250000"});
  sim.Stop();
  EXPECT_EQ(run.Status, 0) << run.Out << run.Err;
  EXPECT_NE(run.Out.find("\nBaudrate: 250000\n"), std::string::npos) << run.Out;
  const devsim::Record record = sim.Record();
  // Without a recorded request the loop below would check nothing and pass.
  ASSERT_FALSE(record.Requests.empty());
  for (const devsim::RecordedRequest& request : record.Requests) EXPECT_EQ(request.Speed, 250000u);
}

struct ExitCase {
  const char* name;
  std::vector<std::string> args;  // "SAMPLE", "MISSING", "NOPORT", "OUT" and "ODDHEADER" are filled in
  int status;
  const char* out;  // the whole of stdout, "%s" for the missing file's name; nullptr: not checked
  const char* err;  // a text that stderr must hold, or nullptr
};
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

// The status tells the kinds of failure apart: 1 for a port that cannot be opened, 2 for refused
// arguments, 3 for a sheet or picture file that fails. SheetMissing also names a port that does
// not exist yet expects 3, so the sheet has to be read before the port is tried. A fonts case
// expecting 0 would not fit here, because the test body takes status 0 to mean that a picture
// exists.
const ExitCase kExitCases[] = {
    {"DeviceNotThere", {"fonts", "SAMPLE", "--port", "NOPORT"}, 1,
     "Reading a file...\nThe file size was read: 74518 bytes.\nConnecting....\nPort disconnected.\n",
     "No such file or directory"},
    {"SheetMissing", {"fonts", "MISSING", "--port", "NOPORT"}, 3, "Reading a file...\nError: [Cannot open file %s].\n", nullptr},
    {"NoPort", {"fonts", "SAMPLE"}, 2, nullptr, nullptr},
    {"NoSheet", {"fonts", "--port", "NOPORT"}, 2, nullptr, nullptr},
    {"UnknownProgrammer", {"fonts", "SAMPLE", "--port", "NOPORT", "--programmer", "usb"}, 2, nullptr, nullptr},
    {"PreviewWritten", {"font-preview", "SAMPLE", "-o", "OUT"}, 0, nullptr, nullptr},
    {"PreviewOfMissingSheet", {"font-preview", "MISSING", "-o", "OUT"}, 3, "", "Cannot open file"},
    {"PreviewOfShortSheet", {"font-preview", VIREO_SOURCE_DIR "/CMakeLists.txt", "-o", "OUT"}, 3, "", "Stream read error"},
    {"PreviewIntoMissingFolder", {"font-preview", "SAMPLE", "-o", "MISSING/preview.png"}, 3, "", "cannot write"},
    {"PreviewWarnsOfAnOddHeader", {"font-preview", "ODDHEADER", "-o", "OUT"}, 0, nullptr,
     "warning: not a plain 180 x 408 8-bit bitmap (header: 180 x 408, 24 bits per pixel"},
    {"PreviewWithoutOutput", {"font-preview", "SAMPLE"}, 2, nullptr, nullptr},
    {"PreviewScaleZero", {"font-preview", "SAMPLE", "-o", "OUT", "--scale", "0"}, 2, nullptr, nullptr},
    {"PreviewScaleTooLarge", {"font-preview", "SAMPLE", "-o", "OUT", "--scale", "17"}, 2, nullptr, nullptr},
};

class VireoBootExit : public testing::TestWithParam<ExitCase> {};

TEST_P(VireoBootExit, StatusAndLog) {
  test::TempDir dir;
  const std::string missing = dir.Path() + "/missing.bmp";
  const std::string out = dir.Path() + "/preview.png";
  std::vector<std::string> args;
  // Taken by copy, since the table is const and the words are replaced in place. Only a whole
  // argument matches, which is why MISSING/preview.png needs its own line.
  for (std::string arg : GetParam().args) {
    if (arg == "SAMPLE") arg = kSample;
    if (arg == "MISSING") arg = missing;
    if (arg == "MISSING/preview.png") arg = missing + "/preview.png";
    if (arg == "NOPORT") arg = dir.Path() + "/no-such-port";
    if (arg == "OUT") arg = out;
    if (arg == "ODDHEADER") {  // the sample, its header claiming 24 bits per pixel
      std::ifstream in(kSample, std::ios::binary);
      std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
      // Byte 28 is the low byte of the bitmap header's bits-per-pixel field; at() throws if the
      // sample could not be read, instead of writing past an empty vector.
      bytes.at(28) = 24;
      arg = dir.Write("odd.bmp", bytes);
    }
    args.push_back(arg);
  }
  const test::ProgramRun run = RunVireoBoot(args);
  EXPECT_EQ(run.Status, GetParam().status) << run.Out;
  if (GetParam().out != nullptr) {
    std::string want = GetParam().out;
    if (const auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, missing);
    EXPECT_EQ(run.Out, want);
  }
  if (GetParam().err != nullptr) {
    EXPECT_NE(run.Err.find(GetParam().err), std::string::npos) << run.Err;
  }
  // A picture is written only by a preview that succeeds.
  EXPECT_EQ(std::filesystem::exists(out), GetParam().status == 0) << out;
}

INSTANTIATE_TEST_SUITE_P(Cases, VireoBootExit, testing::ValuesIn(kExitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VireoBootFontPreview, PictureHasTheSizeOfItsScale) {
  test::TempDir dir;
  const std::string out = dir.Path() + "/preview.png";
  for (int scale : {1, 4}) {
    // Both scales write to the same path, so the second pass also needs the existing file to be
    // replaced: 202 x 468 first, then 808 x 1872.
    ASSERT_EQ(RunVireoBoot({"font-preview", kSample, "-o", out, "--scale", std::to_string(scale)}).Status, 0);
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    // This reads only the header, which is enough for the size; with no finishing read to follow,
    // png_image_free has to release the reader's state.
    ASSERT_NE(png_image_begin_read_from_file(&png, out.c_str()), 0) << png.message;
    EXPECT_EQ(png.width, 202u * scale);
    EXPECT_EQ(png.height, 468u * scale);
    png_image_free(&png);
  }
}

}  // namespace
}  // namespace vireo
