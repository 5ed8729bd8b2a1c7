// Text and file names on Windows: UTF-8 inside the program, UTF-16 at the
// wide calls, never the ANSI code page. A name that the ANSI code page cannot
// hold ("Łódź.fw" under Windows-1252, "файл.fw" under 1250 or 1252) opens,
// is written and is reported as it is; a settings file that Notepad saved as
// "ANSI" reads as the letters it shows.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/FileImage.h"
#include "base/FileNames.h"
#include "base/FileReads.h"
#include "base/FileWrites.h"
#include "base/TextEncoding.h"
#include "base/WindowsText.h"
#include "settings/IniFile.h"

namespace vireo {
namespace {

struct TextCase {
  const char* Name;
  std::string Utf8;
  std::wstring Wide;
};

class Utf16Conversion : public ::testing::TestWithParam<TextCase> {};

TEST_P(Utf16Conversion, GoesBothWaysUnchanged) {
  const TextCase& c = GetParam();
  EXPECT_EQ(WideFromUtf8(c.Utf8), c.Wide);
  EXPECT_EQ(Utf8FromWide(c.Wide), c.Utf8);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Utf16Conversion,
    ::testing::Values(TextCase{"Empty", "", L""}, TextCase{"Ascii", "C:\\bench\\app.fw", L"C:\\bench\\app.fw"},
                      TextCase{"Polish", "\xC5\x81\xC3\xB3\x64\xC5\xBA.fw", L"\u0141\u00F3d\u017A.fw"},
                      TextCase{"Cyrillic", "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.fw", L"\u0444\u0430\u0439\u043B.fw"},
                      TextCase{"Japanese", "\xE6\x97\xA5\xE6\x9C\xAC", L"\u65E5\u672C"},
                      // Outside the basic plane: a surrogate pair in UTF-16.
                      TextCase{"SurrogatePair", "\xF0\x9F\x94\x8C", L"\xD83D\xDD0C"},
                      TextCase{"NulInside", std::string("a\0b", 3), std::wstring(L"a\0b", 3)}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(Utf16Conversion, BrokenInputBecomesTheReplacementCharacter) {
  EXPECT_EQ(WideFromUtf8("a\xFF"), L"a\uFFFD");
  EXPECT_EQ(Utf8FromWide(std::wstring(L"a\xD800")), "a\xEF\xBF\xBD");
}

// A fresh folder of its own under the system's temporary folder.
class WindowsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1] = {};
    ASSERT_NE(GetTempPathW(MAX_PATH + 1, temp), 0u);
    folder_ = std::filesystem::path(temp) /
              (L"vireo-text-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount()));
    ASSERT_TRUE(std::filesystem::create_directories(folder_));
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // The UTF-8 path of `name` (UTF-8) in the folder.
  std::string PathOf(const std::string& name) const { return Utf8FromWide(folder_.wstring()) + "\\" + name; }

  std::filesystem::path folder_;
};

// Names no ANSI code page holds whole: Polish and Russian letters together,
// and a character outside the basic plane.
const std::vector<std::string> kNames = {
    "\xC5\x81\xC3\xB3\x64\xC5\xBA.fw",                   // Łódź.fw
    "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.fw",               // файл.fw
    "\xC5\x81\xC3\xB3\x64\xC5\xBA \xD1\x84\xD0\xB0.bmp",  // Łódź фа.bmp
    "plug \xF0\x9F\x94\x8C.fw",                          // plug U+1F50C.fw
};

TEST_F(WindowsFilesTest, AFileOfAnyNameIsWrittenAndReadBack) {
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    const std::string path = PathOf(name);
    const std::vector<std::uint8_t> bytes{0x00, 0x05, 0xFF, 0x0D, 0x0A, 0x1A, 0x42};
    SaveWholeFile(path, bytes);
    // The system sees the file under its own name, not a best-fit one.
    EXPECT_TRUE(std::filesystem::is_regular_file(folder_ / WideFromUtf8(name)));
    EXPECT_EQ(Utf8Name(SystemPath(path)), path);
    EXPECT_EQ(LoadWholeFile(path).Bytes(), bytes);
    // The C library's streams too (vireo-boot font-preview -o).
    std::FILE* file = OpenCFile(path, "rb");
    ASSERT_NE(file, nullptr);
    unsigned char first[2] = {};
    EXPECT_EQ(std::fread(first, 1, 2, file), 2u);
    std::fclose(file);
    EXPECT_EQ(first[1], 0x05);
  }
  // No other file came into being, such as "Lodz.fw" or "????.fw".
  EXPECT_EQ(static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder_),
                                                   std::filesystem::directory_iterator())),
            kNames.size());
}

// The best-fit rendering of a name is another file: it is never opened in the
// name's place. The error names the file in UTF-8, as the log shows it.
TEST_F(WindowsFilesTest, ANameIsNeverTakenForItsAnsiLookalike) {
  const std::vector<std::uint8_t> other{1, 2, 3};
  SaveWholeFile(PathOf("Lodz.fw"), other);
  const std::string path = PathOf("\xC5\x81\xC3\xB3\x64\xC5\xBA.fw");
  try {
    LoadWholeFile(path);
    ADD_FAILURE() << "a file that does not exist was read";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file " + path);
    EXPECT_TRUE(IsValidUtf8(e.what()));
  }
}

struct SettingsCase {
  const char* Name;
  std::wstring Caption;  // as the file's author wrote it
  bool Ansi;             // saved in the ANSI code page ("ANSI" in Notepad), else UTF-8
};

class SettingsFileText : public ::testing::TestWithParam<SettingsCase> {};

// The caption comes out in UTF-8 whichever way the file was saved: UTF-8
// when the file is valid UTF-8, the ANSI code page of the system otherwise,
// as the system's own profile reader does.
TEST_P(SettingsFileText, ReadsTheCaptionAsWritten) {
  const SettingsCase& c = GetParam();
  std::string bytes;
  if (c.Ansi) {
    BOOL lost = FALSE;
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, c.Caption.data(), static_cast<int>(c.Caption.size()),
                                      nullptr, 0, nullptr, &lost);
    bytes.resize(static_cast<std::size_t>(n));
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, c.Caption.data(), static_cast<int>(c.Caption.size()),
                        bytes.data(), n, nullptr, &lost);
    if (lost) GTEST_SKIP() << "the ANSI code page " << GetACP() << " cannot hold this caption";
    ASSERT_FALSE(IsValidUtf8(bytes)) << "the case needs bytes that are not UTF-8";
  } else {
    bytes = Utf8FromWide(c.Caption);
  }
  EXPECT_EQ(TextFileAsUtf8(bytes), Utf8FromWide(c.Caption));

  wchar_t temp[MAX_PATH + 1] = {};
  ASSERT_NE(GetTempPathW(MAX_PATH + 1, temp), 0u);
  // The settings file has a name outside the ANSI code page too.
  const std::string file = Utf8FromWide(temp) + "\xD1\x84-" + std::to_string(GetCurrentProcessId()) + "-" + c.Name + ".ini";
  SaveWholeFile(file, [&] {
    const std::string text = "[Settings]\r\nFormCaption=" + bytes + "\r\n";
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }());
  EXPECT_EQ(TIniFile(file).ReadString("Settings", "FormCaption", "KR-70 Boot Loader"), Utf8FromWide(c.Caption));
  std::error_code ignored;
  std::filesystem::remove(SystemPath(file), ignored);
}

INSTANTIATE_TEST_SUITE_P(
    Files, SettingsFileText,
    ::testing::Values(SettingsCase{"AsciiUtf8", L"Line 3 bench", false},
                      SettingsCase{"PolishUtf8", L"\u0141\u00F3d\u017A, stanowisko 2", false},
                      SettingsCase{"CyrillicUtf8", L"\u0421\u0442\u0435\u043D\u0434 3", false},
                      // Letters of both Windows-1250 and -1252: "Próba Café".
                      SettingsCase{"WesternAnsi", L"Pr\u00F3ba Caf\u00E9", true},
                      // Windows-1250 only (a Polish system): "Łódź".
                      SettingsCase{"PolishAnsi", L"\u0141\u00F3d\u017A", true}),
    [](const auto& info) { return std::string(info.param.Name); });

// Only a plain file is read: a folder, a device (NUL) or a named pipe of
// that name is refused with what it is, at once (a pipe is never waited on),
// and is told from a missing file; a name outside the ANSI code page reads.
TEST(PlainFileRead, RefusesWhatIsNotAPlainFileAndTellsItFromNone) {
  wchar_t temp[MAX_PATH + 1] = {};
  ASSERT_NE(GetTempPathW(MAX_PATH + 1, temp), 0u);
  const std::string folder = Utf8FromWide(temp) + "\xD1\x84-plain-" + std::to_string(GetCurrentProcessId());
  std::filesystem::create_directories(SystemPath(folder));
  const std::string file = folder + "\\VireoBootLoader.ini";
  SaveWholeFile(file, std::vector<std::uint8_t>{'[', 'S', ']', '\r', '\n', 'a', '=', '1', '\r', '\n', '[', 'S', ']',
                                               '\r', '\n', 'a', '=', '2', '\r', '\n'});
  const FileRead read = ReadPlainFile(file, 1024);
  EXPECT_EQ(read.Outcome, FileReadOutcome::Read);
  EXPECT_EQ(read.Bytes.size(), 20u);
  const TIniFile ini(file);
  EXPECT_EQ(ini.ReadString("S", "a", ""), "2");
  EXPECT_EQ(ini.RepeatNotes("F").size(), 1u);

  EXPECT_EQ(ReadPlainFile(folder + "\\missing.ini", 1024).Outcome, FileReadOutcome::Missing);
  EXPECT_TRUE(TIniFile(folder + "\\missing.ini").Missing());
  EXPECT_EQ(ReadPlainFile(file, 10).Outcome, FileReadOutcome::TooLarge);

  const FileRead asFolder = ReadPlainFile(folder, 1024);
  EXPECT_EQ(asFolder.Outcome, FileReadOutcome::Refused);
  EXPECT_EQ(asFolder.Why, "a folder, not a plain file");
  EXPECT_EQ(TIniFile(folder).ReadError(), "a folder, not a plain file");

  const FileRead device = ReadPlainFile("NUL", 1024);
  EXPECT_EQ(device.Outcome, FileReadOutcome::Refused);
  EXPECT_EQ(device.Why, "a pipe or a device, not a plain file");

  const std::wstring pipeName = L"\\\\.\\pipe\\vireo-plain-" + std::to_wstring(GetCurrentProcessId());
  const HANDLE pipe = CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 512, 512, 0,
                                       nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  const FileRead fromPipe = ReadPlainFile(Utf8FromWide(pipeName), 1024);
  EXPECT_EQ(fromPipe.Outcome, FileReadOutcome::Refused);
  EXPECT_EQ(fromPipe.Why, "a pipe or a device, not a plain file");
  CloseHandle(pipe);

  try {
    LoadWholeFile("NUL");
    ADD_FAILURE() << "a device was read as a package";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file NUL (a pipe or a device, not a plain file)");
  }
  std::error_code ignored;
  std::filesystem::remove_all(SystemPath(folder), ignored);
}

}  // namespace
}  // namespace vireo
