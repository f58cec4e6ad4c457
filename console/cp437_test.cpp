#include "console/cp437.h"

#include <gtest/gtest.h>

namespace console {
namespace {

TEST(Cp437Test, GlyphsOfTheCodePage) {
  struct Case {
    std::uint8_t code;
    const char* utf8;
    char ascii;
  };
  const Case cases[] = {
      {0x00, " ", ' '},      {0x01, "\u263a", '?'}, {0x1b, "\u2190", '<'}, {'A', "A", 'A'},
      {'~', "~", '~'},       {0x7f, "\u2302", '^'}, {0x80, "\u00c7", 'C'}, {0x82, "\u00e9", 'e'},
      {0x9e, "\u20a7", 'P'}, {0xa8, "\u00bf", '?'}, {0xb3, "\u2502", '|'}, {0xc4, "\u2500", '-'},
      {0xc9, "\u2554", '+'}, {0xcd, "\u2550", '='}, {0xdb, "\u2588", '#'}, {0xe1, "\u00df", 'B'},
      {0xe6, "\u00b5", 'u'}, {0xfe, "\u25a0", '#'}, {0xff, "\u00a0", ' '},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Cp437ToUtf8(c.code), c.utf8) << int{c.code};
    EXPECT_EQ(Cp437ToAscii(c.code), c.ascii) << int{c.code};
  }
}

TEST(Cp437Test, TypedCharactersBackToTheCodePage) {
  // Every character of 80h to FFh comes back as its byte: the table has no duplicates.
  for (int code = 0x80; code <= 0xff; ++code) {
    const char32_t character = Cp437ToUnicode(static_cast<std::uint8_t>(code));
    EXPECT_EQ(UnicodeToCp437(character), code) << code;
  }
  for (int code = 0; code < 0x100; ++code) {
    const char ascii = Cp437ToAscii(static_cast<std::uint8_t>(code));
    EXPECT_TRUE(ascii >= 0x20 && ascii < 0x7f) << code;
  }
  // ASCII and the glyphs of the control codes are not looked up; so neither is a character
  // outside the code page.
  for (const char32_t c : {U'A', U'\u263a', U'\u2302', U'\u20ac', U'\U0001F600'}) {
    EXPECT_EQ(UnicodeToCp437(c), std::nullopt) << static_cast<std::uint32_t>(c);
  }
}

TEST(Cp437Test, CharsetOfCodeset) {
  for (const char* utf8 : {"UTF-8", "utf8", "en_US.UTF-8", "de_DE.utf8", "C.UTF-8"}) {
    EXPECT_EQ(CharsetOfCodeset(utf8), Charset::kUtf8) << utf8;
  }
  for (const char* other : {"ANSI_X3.4-1968", "ISO-8859-1", "C", "POSIX", "en_US", ""}) {
    EXPECT_EQ(CharsetOfCodeset(other), Charset::kAscii) << other;
  }
}

}  // namespace
}  // namespace console
