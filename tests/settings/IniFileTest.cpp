// The settings file reader: the Windows reading of an INI file (the one the
// program's settings file was written for), not the conventions of other INI
// libraries (backslash escapes, ";" comments after a value, lists split at
// commas); but nothing written in it is dropped without a word: a section
// written again goes on, a key written again holds its later value and is
// told, and a file that is there but cannot be read is told from no file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

#include "settings/IniFile.h"
#include "tests/support/TempDir.h"

namespace vireo {
namespace {

// One row of the table. Name becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores. Expected tells two outcomes apart: "" for a key that is there
// with nothing after its "=", and kDefault for a key that is not found.
struct CaptionCase {
  const char* Name;
  std::string Text;  // the whole file
  std::string Expected;
};

// None of the table's texts contains this value, so getting it back proves that the lookup fell
// through to the default.
const std::string kDefault = "KR-70 Boot Loader";

class FormCaptionRead : public ::testing::TestWithParam<CaptionCase> {};

TEST_P(FormCaptionRead, GivesTheValueAsWindowsReadsIt) {
  const CaptionCase& c = GetParam();
  // The section and key asked for stay the same in all rows; only the text varies, so
  // NamesInAnyCase puts its odd spelling in the file and not in the request.
  EXPECT_EQ(TIniFile::FromText(c.Text).ReadString("Settings", "FormCaption", kDefault), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FormCaptionRead,
    ::testing::Values(
        CaptionCase{"Plain", "[Settings]\nFormCaption=Line 3 programmer\n", "Line 3 programmer"},
        CaptionCase{"BlanksTrimmedAtBothEnds", "[Settings]\n  FormCaption \t=  Line 3 \t \n", "Line 3"},
        CaptionCase{"BackslashesAsWritten", "[Settings]\nFormCaption=C:\\tmp\\new bench\n", "C:\\tmp\\new bench"},
        CaptionCase{"SemicolonInsideTheValueIsText", "[Settings]\nFormCaption=Line 3; bench 2\n", "Line 3; bench 2"},
        CaptionCase{"CommasKept", "[Settings]\nFormCaption=Line 3, bench 2,,\n", "Line 3, bench 2,,"},
        CaptionCase{"EqualsSignInTheValue", "[Settings]\nFormCaption=a=b\n", "a=b"},
        CaptionCase{"HashIsText", "[Settings]\nFormCaption=# 7\n", "# 7"},
        CaptionCase{"PairOfQuotesDropped", "[Settings]\nFormCaption=\" Bench \"\n", " Bench "},
        CaptionCase{"UnpairedQuoteKept", "[Settings]\nFormCaption=\"Bench\n", "\"Bench"},
        CaptionCase{"EmptyValue", "[Settings]\nFormCaption=\n", ""},
        CaptionCase{"OnlyBlanksAfterEquals", "[Settings]\nFormCaption=   \n", ""},
        CaptionCase{"NamesInAnyCase", "[SETTINGS]\nformcaption=Bench\n", "Bench"},
        CaptionCase{"CrLfLines", "[Settings]\r\nFormCaption=Bench\r\n", "Bench"},
        CaptionCase{"NoLineEndAtTheEnd", "[Settings]\nFormCaption=Bench", "Bench"},
        CaptionCase{"ByteOrderMark", "\xEF\xBB\xBF[Settings]\nFormCaption=Bench\n", "Bench"},
        CaptionCase{"Utf8BytesKept", "[Settings]\nFormCaption=\xC5\x81\x61\x64owanie\n", "\xC5\x81\x61\x64owanie"},
        CaptionCase{"LaterKeyOfTheNameHolds", "[Settings]\nFormCaption=One\nFORMCAPTION=Two\n", "Two"},
        CaptionCase{"SectionWrittenAgainGoesOn", "[Settings]\nOther=1\n[settings]\nFormCaption=Two\n", "Two"},
        CaptionCase{"KeyOfTheFirstPartOfASectionKept", "[Settings]\nFormCaption=One\n[Other]\n[Settings]\nX=1\n", "One"},
        CaptionCase{"LaterPartOfASectionOverridesTheFirst",
                    "[Settings]\nFormCaption=One\n[Other]\nFormCaption=No\n[ settings ]\nFormCaption=Two\n", "Two"},
        CaptionCase{"BlanksInsideTheBracketsTrimmed", "[ Settings\t]\nFormCaption=Bench\n", "Bench"},
        CaptionCase{"CommentedOutKey", "[Settings]\n;FormCaption=Old\n  ; FormCaption=Older\n", kDefault},
        CaptionCase{"LineWithoutEquals", "[Settings]\nFormCaption\n", kDefault},
        CaptionCase{"KeyInAnotherSection", "[Other]\nFormCaption=Nope\n", kDefault},
        CaptionCase{"KeyBeforeAnySection", "FormCaption=Nope\n[Settings]\n", kDefault},
        CaptionCase{"TextAfterTheSectionBracket", "[Settings] ; bench\nFormCaption=Bench\n", "Bench"},
        CaptionCase{"SectionWithoutClosingBracket", "[Settings\nFormCaption=Nope\n", kDefault},
        CaptionCase{"EmptyFile", "", kDefault},
        CaptionCase{"Binary", std::string("\x00\x01[\xff]=\x02garbage\xff\n\x00=\x00", 19), kDefault}),
    [](const ::testing::TestParamInfo<CaptionCase>& info) { return std::string(info.param.Name); });

TEST(TIniFile, ListsTheKeysOfASectionAsWrittenInFileOrder) {
  const TIniFile ini = TIniFile::FromText(
      "[Settings]\nFormCaption=Bench\n"
      "[ports]\n; pinned adapters\nCOM9 = /dev/serial/by-id/usb-FTDI\ncom4=/dev/ttyS7\nCOM9=/dev/ttyUSB1\nnovalue\n");
  EXPECT_EQ(ini.ReadSection("PORTS"), (std::vector<std::string>{"COM9", "com4"}));
  // Of a key written twice, the later line holds, and it is told.
  EXPECT_EQ(ini.ReadString("Ports", "com9", ""), "/dev/ttyUSB1");
  EXPECT_TRUE(ini.ReadSection("Missing").empty());
  ASSERT_EQ(ini.RepeatedKeys().size(), 1u);
  EXPECT_EQ(ini.RepeatedKeys()[0].Lines, (std::vector<int>{5, 7}));
}

// Which key, which lines, which one holds; never the values (a password).
TEST(TIniFile, TellsEveryKeyGivenMoreThanOnceAndTheLineThatHolds) {
  const TIniFile ini = TIniFile::FromText(
      "[Signature]\nKey=RWQfirst\nRequire=no\n[Database]\nPassword=old\n[ signature ]\nrequire=yes\n"
      "[Database]\npassword=new\nPASSWORD=newest\n");
  EXPECT_EQ(ini.ReadString("Signature", "Require", ""), "yes");
  EXPECT_EQ(ini.ReadString("Signature", "Key", ""), "RWQfirst");
  EXPECT_EQ(ini.ReadString("Database", "Password", ""), "newest");
  EXPECT_EQ(ini.RepeatNotes("F.ini"),
            (std::vector<std::string>{
                "[Signature] Require is given twice in F.ini (lines 3 and 7): the one on line 7 holds",
                "[Database] Password is given 3 times in F.ini (lines 5, 9 and 10): the one on line 10 holds"}));
  EXPECT_TRUE(TIniFile::FromText("[A]\nx=1\n[B]\nx=2\n").RepeatNotes("F.ini").empty());
}

TEST(TIniFile, ReadsAFileAndGivesDefaultsWithoutOne) {
  test::TempDir dir;
  const std::string text = "[Settings]\r\nFormCaption=C:\\bench; 2\r\n";
  const std::string path = dir.Write("VireoBootLoader.ini", std::vector<std::uint8_t>(text.begin(), text.end()));
  const TIniFile read(path);
  EXPECT_EQ(read.ReadString("Settings", "FormCaption", kDefault), "C:\\bench; 2");
  EXPECT_FALSE(read.Missing());
  EXPECT_EQ(read.ReadError(), "");
  const TIniFile missing(dir.Path() + "/missing.ini");
  EXPECT_EQ(missing.ReadString("Settings", "FormCaption", kDefault), kDefault);
  EXPECT_TRUE(missing.Missing());
  EXPECT_EQ(missing.ReadError(), "");
}

// A settings file that is there but cannot be read gives the defaults and
// says why, at once (a FIFO without a writer is not waited on); only a
// missing file is no settings.
struct UnreadableCase {
  const char* Name;
  // Puts what the case has at `path`; false: the case cannot be made here.
  bool (*Make)(const std::string& path, const std::string& folder);
  const char* Says;
};

class UnreadableSettings : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableSettings, AreToldFromNoSettings) {
  const UnreadableCase& c = GetParam();
  test::TempDir dir;
  const std::string path = dir.Path() + "/VireoBootLoader.ini";
  if (!c.Make(path, dir.Path())) GTEST_SKIP() << "root reads every file";
  const TIniFile ini(path);
  EXPECT_FALSE(ini.Missing());
  EXPECT_EQ(ini.ReadError(), c.Says);
  EXPECT_EQ(ini.ReadString("Signature", "Require", "no"), "no");
}

void WriteText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableSettings,
    ::testing::Values(
        UnreadableCase{"Folder", [](const std::string& p, const std::string&) { return ::mkdir(p.c_str(), 0700) == 0; },
                       "a folder, not a plain file"},
        UnreadableCase{"Fifo", [](const std::string& p, const std::string&) { return ::mkfifo(p.c_str(), 0600) == 0; },
                       "a FIFO, not a plain file"},
        UnreadableCase{"LinkToNothing",
                       [](const std::string& p, const std::string& d) {
                         return ::symlink((d + "/gone.ini").c_str(), p.c_str()) == 0;
                       },
                       "a link to nothing"},
        UnreadableCase{"LinkThatLoops", [](const std::string& p, const std::string&) {
                         return ::symlink(p.c_str(), p.c_str()) == 0;
                       },
                       "a link that loops"},
        // A read that fails on a file that opens, as root meets it too: the
        // process's memory at address 0, which is never mapped.
        UnreadableCase{"ReadFails", [](const std::string& p, const std::string&) {
                         return ::symlink("/proc/self/mem", p.c_str()) == 0;
                       },
                       "Input/output error"},
        UnreadableCase{"NoAccess",
                       [](const std::string& p, const std::string&) {
                         WriteText(p, "[Signature]\nRequire=yes\n");
                         return ::chmod(p.c_str(), 0) == 0 && ::geteuid() != 0;
                       },
                       "Permission denied"},
        // Notepad's "Unicode": nothing of it would read, a Require=yes with
        // the rest.
        UnreadableCase{"Utf16",
                       [](const std::string& p, const std::string&) {
                         const std::string text = "[Signature]\nRequire=yes\n";
                         std::string utf16 = "\xFF\xFE";
                         for (const char c : text) utf16 += std::string{c, '\0'};
                         WriteText(p, utf16);
                         return true;
                       },
                       "UTF-16 or binary text, which is not read: save it as UTF-8 or ANSI text"},
        UnreadableCase{"TooLarge", [](const std::string& p, const std::string&) {
                         WriteText(p, "[Signature]\n");
                         return ::truncate(p.c_str(), static_cast<off_t>(kMaxSettingsFileSize) + 1) == 0;
                       },
                       "1048577 bytes, far more than a settings file"}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace vireo
