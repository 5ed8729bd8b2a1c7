#include <gtest/gtest.h>

#include "base/TextToIntDef.h"

namespace vireo {
namespace {

struct TextCase {
  const char* Text;
  std::int32_t Expected;  // with the default 77
};

class TextToIntDefTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextToIntDefTest, ConvertsOrGivesDefault) {
  EXPECT_EQ(TextToIntDef(GetParam().Text, 77), GetParam().Expected) << '"' << GetParam().Text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Table, TextToIntDefTest,
    ::testing::Values(
        // Decimal, with blanks and signs.
        TextCase{"9600", 9600}, TextCase{"115200", 115200}, TextCase{"0", 0}, TextCase{"  3", 3},
        TextCase{"+3", 3}, TextCase{"-3", -3}, TextCase{" -12", -12}, TextCase{"007", 7},
        // Decimal must fit the signed range.
        TextCase{"2147483647", 2147483647}, TextCase{"2147483648", 77},
        TextCase{"-2147483648", INT32_MIN}, TextCase{"-2147483649", 77},
        TextCase{"99999999999999999999", 77},
        // Hexadecimal digits give the 32-bit pattern.
        TextCase{"$10", 16}, TextCase{"x1f", 31}, TextCase{"X1F", 31}, TextCase{"0x1F", 31},
        TextCase{"0X1f", 31}, TextCase{"$FFFFFFFF", -1}, TextCase{"$80000000", INT32_MIN},
        TextCase{"$100000000", 77}, TextCase{"-$10", -16},
        // Nothing may follow the digits; nothing else may stand before them.
        TextCase{"", 77}, TextCase{" ", 77}, TextCase{"+", 77}, TextCase{"-", 77}, TextCase{"$", 77},
        TextCase{"0x", 77}, TextCase{"3 ", 77}, TextCase{"3:", 77}, TextCase{"x", 77}, TextCase{"abc", 77},
        TextCase{"$G", 77}, TextCase{"1e3", 77}, TextCase{"\t3", 77}, TextCase{"--3", 77}, TextCase{"+-3", 77},
        TextCase{"3.0", 77}));

}  // namespace
}  // namespace vireo
