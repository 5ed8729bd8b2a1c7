// The settings file reader: the Windows reading of an INI file (the one the
// program's settings file was written for), not the conventions of other INI
// libraries (backslash escapes, ";" comments after a value, lists split at
// commas).

#include <gtest/gtest.h>
#include <sys/stat.h>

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

// The Binary row gives its length, 19, because its first byte is zero and a plain literal would
// end there. Utf8BytesKept writes "a" and "d" as \x61 and \x64 since a hex escape takes in all hex
// digits that follow it. In FirstSectionOfTheNameWins the second [settings] is not merged into the
// first, so its key stays unseen.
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
        CaptionCase{"FirstKeyOfTheNameWins", "[Settings]\nFormCaption=One\nFORMCAPTION=Two\n", "One"},
        CaptionCase{"FirstSectionOfTheNameWins", "[Settings]\nOther=1\n[settings]\nFormCaption=Two\n", kDefault},
        CaptionCase{"CommentedOutKey", "[Settings]\n;FormCaption=Old\n  ; FormCaption=Older\n", kDefault},
        CaptionCase{"LineWithoutEquals", "[Settings]\nFormCaption\n", kDefault},
        CaptionCase{"KeyInAnotherSection", "[Other]\nFormCaption=Nope\n", kDefault},
        CaptionCase{"KeyBeforeAnySection", "FormCaption=Nope\n[Settings]\n", kDefault},
        CaptionCase{"TextAfterTheSectionBracket", "[Settings] ; bench\nFormCaption=Bench\n", "Bench"},
        CaptionCase{"SectionWithoutClosingBracket", "[Settings\nFormCaption=Nope\n", kDefault},
        CaptionCase{"EmptyFile", "", kDefault},
        CaptionCase{"Binary", std::string("\x00\x01[\xff]=\x02garbage\xff\n\x00=\x00", 19), kDefault}),
    [](const ::testing::TestParamInfo<CaptionCase>& info) { return std::string(info.param.Name); });

// ReadSection keeps spelling, order and repeats, so COM9 is listed twice, while the comment and
// the line without "=" give no entry. A caller that reads a value for each listed name gets the
// first COM9's value both times.
TEST(TIniFile, ListsTheKeysOfASectionAsWrittenInFileOrder) {
  const TIniFile ini = TIniFile::FromText(
      "[Settings]\nFormCaption=Bench\n"
      "[ports]\n; pinned adapters\nCOM9 = /dev/serial/by-id/usb-FTDI\ncom4=/dev/ttyS7\nCOM9=/dev/ttyUSB1\nnovalue\n");
  EXPECT_EQ(ini.ReadSection("PORTS"), (std::vector<std::string>{"COM9", "com4", "COM9"}));
  // Of a key written twice, the first counts.
  EXPECT_EQ(ini.ReadString("Ports", "com9", ""), "/dev/serial/by-id/usb-FTDI");
  // A section that is not there gives an empty list, the same as one without keys.
  EXPECT_TRUE(ini.ReadSection("Missing").empty());
}

TEST(TIniFile, ReadsAFileAndGivesDefaultsWithoutOne) {
  test::TempDir dir;
  // CRLF, a backslash and a semicolon together check that a file on disk is read by the same rules
  // as FromText.
  const std::string text = "[Settings]\r\nFormCaption=C:\\bench; 2\r\n";
  const std::string path = dir.Write("VireoBootLoader.ini", std::vector<std::uint8_t>(text.begin(), text.end()));
  EXPECT_EQ(TIniFile(path).ReadString("Settings", "FormCaption", kDefault), "C:\\bench; 2");
  EXPECT_EQ(TIniFile(dir.Path() + "/missing.ini").ReadString("Settings", "FormCaption", kDefault), kDefault);
  // A folder or a pipe in place of the file reads as an empty file, at once.
  EXPECT_EQ(TIniFile(dir.Path()).ReadString("Settings", "FormCaption", kDefault), kDefault);
  const std::string pipe = dir.Path() + "/pipe.ini";
  // Nothing opens this pipe for writing, so an ordinary blocking open would hang the test here.
  // The ASSERT matters: had mkfifo failed, the path would be a missing file, which gives the
  // default too, and the next check would pass without testing a pipe.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(TIniFile(pipe).ReadString("Settings", "FormCaption", kDefault), kDefault);
}

}  // namespace
}  // namespace vireo
