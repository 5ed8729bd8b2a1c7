// Telling UTF-8 from other text: a settings file that Notepad saved as "ANSI"
// (Windows-1250 or -1252) must not pass for UTF-8, and no UTF-8 text may be
// taken for ANSI.

#include <gtest/gtest.h>

#include <string>

#include "base/TextEncoding.h"

namespace vireo {
namespace {

struct Utf8Case {
  const char* Name;
  std::string Text;
  bool Valid;
};

class Utf8Check : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Check, TellsWellFormedUtf8) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(IsValidUtf8(c.Text), c.Valid);
  // Valid text is kept as it is on every system.
  if (c.Valid) {
    EXPECT_EQ(TextFileAsUtf8(c.Text), c.Text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8Check,
    ::testing::Values(Utf8Case{"Empty", "", true}, Utf8Case{"Ascii", "KR-70 Boot Loader\r\n", true},
                      Utf8Case{"Polish", "\xC5\x81\xC3\xB3\x64\xC5\xBA", true},  // Łódź
                      Utf8Case{"Cyrillic", "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB", true},  // файл
                      Utf8Case{"ThreeBytes", "\xE2\x82\xAC", true},                   // €
                      Utf8Case{"FourBytes", "\xF0\x9F\x94\x8C", true},                // U+1F50C
                      Utf8Case{"LargestCodePoint", "\xF4\x8F\xBF\xBF", true},
                      // "Łódź" as Windows-1250 writes it, "próba" as 1250 and 1252 do.
                      Utf8Case{"Windows1250", "\xA3\xF3\x64\x9F", false},
                      Utf8Case{"AnsiProba", "pr\xF3\x62\x61", false},
                      Utf8Case{"AnsiAtTheEnd", "Caf\xE9", false},
                      Utf8Case{"LoneContinuation", "\x80", false},
                      Utf8Case{"CutShort", "\xC5", false}, Utf8Case{"CutShortThree", "\xE2\x82", false},
                      Utf8Case{"OverlongSlash", "\xC0\xAF", false}, Utf8Case{"OverlongThree", "\xE0\x80\xAF", false},
                      Utf8Case{"OverlongFour", "\xF0\x80\x80\xAF", false},
                      Utf8Case{"Surrogate", "\xED\xA0\x80", false},
                      Utf8Case{"AboveUnicode", "\xF4\x90\x80\x80", false}, Utf8Case{"ByteF5", "\xF5\x80\x80\x80", false},
                      Utf8Case{"ByteFF", "\xFF", false}),
    [](const auto& info) { return std::string(info.param.Name); });

// A byte order mark says UTF-8 whatever follows it: the text stays as it is.
TEST(TextFileAsUtf8, KeepsATextThatBeginsWithAByteOrderMark) {
  const std::string text = "\xEF\xBB\xBF[Settings]\nFormCaption=pr\xF3\x62\x61\n";
  EXPECT_EQ(TextFileAsUtf8(text), text);
}

#ifndef _WIN32
// Linux has no ANSI code page: text that is not UTF-8 keeps its bytes.
TEST(TextFileAsUtf8, KeepsTheBytesOfOtherTextOnLinux) {
  EXPECT_EQ(TextFileAsUtf8("pr\xF3\x62\x61"), "pr\xF3\x62\x61");
}
#endif

}  // namespace
}  // namespace vireo
