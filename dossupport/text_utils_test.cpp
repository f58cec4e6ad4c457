/*
 * Table-driven checks of the conversion, padding, trimming and upper-casing functions, followed by
 * checks of how ShortText cuts what does not fit. The tests share no state: a test loops over its
 * table, calls one function per row and compares the result with the text, number or code the row
 * expects. Inputs are std::string or unsigned codes, so that NUL characters and codes above 7Fh
 * can be given exactly.
 */
#include "dossupport/text_utils.h"

#include <gtest/gtest.h>

#include <string>

namespace dossupport {
namespace {

struct TextToLongCase {
  std::string text;
  bool ok;
  std::int32_t value;  // the number, or the failure position
};

// Successes first, then failures, each failure beside the near miss that succeeds.
const TextToLongCase kTextToLongCases[] = {
    {"0", true, 0},
    {"42", true, 42},
    {"  42  ", true, 42},
    {"000000000000000007", true, 7},
    {"001600", true, 1600},
    {"  1600", true, 1600},
    {"1600  ", true, 1600},
    {"+5", true, 5},
    {"-5", true, -5},
    {"  -12  ", true, -12},
    {"2147483647", true, 2147483647},
    {"-2147483647", true, -2147483647},
    {"$ff", true, 255},
    {"$FF", true, 255},
    {"-$10", true, -16},
    {"$FFFFFFFF", true, -1},
    {"$7FFFFFFF", true, 2147483647},
    {"-$80000000", true, -2147483647 - 1},
    {"$000000000FF", true, 255},
    {"7", true, 7},
    // Failures: the output is the 1-based position of the first rejected character.
    {"", false, 1},
    {"      ", false, 1},
    {"12X4", false, 3},
    {"12 4", false, 3},
    {"7\t", false, 2},
    {"\t7", false, 1},
    {"+", false, 2},
    {"-", false, 2},
    {"  -", false, 4},
    {"$", false, 2},
    {"-$", false, 3},
    {"0x10", false, 2},
    {"+-5", false, 2},
    {"- 5", false, 2},
    {"2147483648", false, 10},
    {"-2147483648", false, 11},
    {"99999999999", false, 10},
    {"$100000000", false, 10},
    {"$FFFFFFFFF", false, 10},
    {"$G", false, 2},
    {"$1g", false, 3},
    {"5 ", true, 5},
    {"5.0", false, 2},
};

TEST(TextToLongTest, CasesTable) {
  for (const TextToLongCase& c : kTextToLongCases) {
    // Starts at a number that no row expects, so a call that left the output unwritten would fail
    // the comparison below.
    std::int32_t value = 12345;
    const bool ok = TextToLong(c.text, value);
    EXPECT_EQ(ok, c.ok) << "text \"" << c.text << "\"";
    // Compared on failure too. "-2147483648" is rejected at position 11, its last digit, which
    // takes the magnitude past 2147483647, while "-$80000000" gives that same lowest number.
    EXPECT_EQ(value, c.value) << "text \"" << c.text << "\"";
  }
}

TEST(PadTextTest, CasesTable) {
  struct Case {
    std::string text;
    char fill;
    // An int, because the failure message streams it and a std::uint8_t would print as a
    // character.
    int width;
    std::string expected;
  };
  // The last row uses 255, the largest width a std::uint8_t holds: one x and 254 dashes.
  const Case cases[] = {
      {"abc", ' ', 6, "abc   "},
      {"abcdefg", ' ', 6, "abcdefg"},
      {"abcdef", ' ', 6, "abcdef"},
      {"abc", ' ', 0, "abc"},
      {"", ' ', 0, ""},
      {"", '*', 3, "***"},
      {"x", '-', 255, "x" + std::string(254, '-')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PadText(c.text, c.fill, static_cast<std::uint8_t>(c.width)).str(), c.expected)
        << c.text << " to " << c.width;
  }
  EXPECT_EQ(PadRight("abc", 6).str(), "abc   ");
  EXPECT_EQ(PadRight("abcdefg", 6).str(), "abcdefg");
}

TEST(TrimTextTest, CasesTable) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Rows with NUL characters state their length, since a plain literal would end at the first one.
  // Codes 80h and FFh must survive: where char is signed they are negative, and a plain comparison
  // with the blank would trim them. The literal is split after \x80 because the a would otherwise
  // be read as another hex digit.
  const Case cases[] = {
      {"abc", "abc"},
      {"  abc  ", "abc"},
      {std::string("\t\r\n\0 a b\tc \0\r", 13), "a b\tc"},
      {" \x1f"
       "x"
       "\x20",
       "x"},
      {"\x80"
       "a"
       "\xff",
       "\x80"
       "a"
       "\xff"},
      {" \x80 ", "\x80"},
      {"!\x21", "!!"},
      {"   ", ""},
      {std::string("\0\t\r ", 4), ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimText(c.text).str(), c.expected);
  }
}

TEST(UpcaseTest, Characters) {
  struct Case {
    unsigned char in;
    unsigned char out;
  };
  // Rows stand on both sides of the range limits: 80h and A8h stay, 81h and A7h change. Some
  // accented letters become a plain capital, such as 83h to 41h (A), and 9Bh and 9Fh stay although
  // they lie inside the range.
  const Case cases[] = {
      {'a', 'A'},   {'z', 'Z'},   {'A', 'A'},   {'`', '`'},   {'{', '{'},   {0x7F, 0x7F},
      {0x80, 0x80}, {0x81, 0x9A}, {0x82, 0x90}, {0x83, 0x41}, {0x84, 0x8E}, {0x87, 0x80},
      {0x8D, 0x49}, {0x8E, 0x8E}, {0x91, 0x92}, {0x94, 0x99}, {0x98, 0x59}, {0x9B, 0x9B},
      {0x9F, 0x9F}, {0xA0, 0x41}, {0xA4, 0xA5}, {0xA6, 0x41}, {0xA7, 0x4F}, {0xA8, 0xA8},
      {0xFF, 0xFF}, {0x00, 0x00},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<unsigned char>(UpcaseChar(static_cast<char>(c.in))), c.out)
        << "code " << int{c.in};
  }
  // Upper-casing is idempotent over the whole code page, and never lower-cases.
  for (int code = 0; code < 256; ++code) {
    // For 83h the first call gives 41h, which the second call must leave at 41h.
    const char once = UpcaseChar(static_cast<char>(code));
    EXPECT_EQ(UpcaseChar(once), once) << "code " << code;
  }
}

TEST(UpcaseTest, Text) {
  EXPECT_EQ(UpcaseText("abc").str(), "ABC");
  // These codes, 7Bh to 7Fh, directly follow z, so an upper limit set too high would change them.
  EXPECT_EQ(UpcaseText("{|}~\x7f").str(), "{|}~\x7f");
  EXPECT_EQ(UpcaseText("xyz   ").str(), "XYZ   ");
  EXPECT_EQ(UpcaseText("\x82t\x82").str(), "\x90T\x90");
  EXPECT_EQ(UpcaseText("").str(), "");
}

TEST(ShortTextTest, AssignmentKeepsTheFirstCharacters) {
  ShortText<6> symbol = "ABCDEFG";
  EXPECT_EQ(symbol.view(), "ABCDEF");
  ShortText<12> name = std::string(300, 'n');
  EXPECT_EQ(name.size(), 12u);
  Text full = std::string(300, 'x');
  EXPECT_EQ(full.size(), 255u);
  // A full text has no room left, so appending adds nothing and the length stays at 255 instead of
  // wrapping.
  full.Append("more");
  EXPECT_EQ(full.size(), 255u);
  ShortText<6> fromFull = full;
  EXPECT_EQ(fromFull.view(), "xxxxxx");
  ShortText<3> small = "ab";
  // Two of the three places are taken: c fits and d is dropped.
  small.Append("cd");
  EXPECT_EQ(small.view(), "abc");
}

}  // namespace
}  // namespace dossupport
