#include "console/terminal/cp437.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>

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

TEST(Cp437Test, CharsetsOfCodesets) {
  // What the terminal gets for the glyphs of 82h (e acute), C9h (a box corner), 14h (a
  // pilcrow) and 7Fh (a house), and what the typed E9h is read as.
  struct Case {
    const char* codeset;
    Charset::Kind kind;
    std::string glyphs;
    Charset::Decoded::Status typedE9;
    char32_t character = 0;
  };
  using enum Charset::Kind;
  using Status = Charset::Decoded::Status;
  const Case cases[] = {
      {"UTF-8", kUtf8, "\u00e9\u2554\u00b6\u2302", Status::kInvalid},
      {"utf8", kUtf8, "\u00e9\u2554\u00b6\u2302", Status::kInvalid},
      {"ISO-8859-1", kConverted, "\xe9+\xb6^", Status::kCharacter, U'\u00e9'},
      {"iso88591", kConverted, "\xe9+\xb6^", Status::kCharacter, U'\u00e9'},
      {"ISO-8859-15", kConverted, "\xe9+\xb6^", Status::kCharacter, U'\u00e9'},
      {"KOI8-R", kConverted, "e\xa5P^", Status::kCharacter, U'\u0418'},
      // Characters of two bytes or more are shown two columns wide: look-alikes instead.
      {"EUC-JP", kConverted, "e+P^", Status::kIncomplete},
      {"ANSI_X3.4-1968", kAscii, "e+P^", Status::kInvalid},
      {"no-such-set", kAscii, "e+P^", Status::kInvalid},
      {"UTF-16", kAscii, "e+P^", Status::kInvalid},  // does not keep ASCII as it is
  };
  for (const Case& c : cases) {
    const Charset charset = CharsetOfCodeset(c.codeset);
    EXPECT_EQ(charset.kind(), c.kind) << c.codeset;
    std::string glyphs;
    for (const std::uint8_t code : std::array<std::uint8_t, 4>{0x82, 0xc9, 0x14, 0x7f}) {
      glyphs += charset.Glyph(code);
    }
    EXPECT_EQ(glyphs, c.glyphs) << c.codeset;
    for (int code = 0x20; code < 0x7f; ++code) {
      EXPECT_EQ(charset.Glyph(static_cast<std::uint8_t>(code)), std::string(1, char(code)))
          << c.codeset;
    }
    const Charset::Decoded decoded = charset.DecodeCharacter("\xe9");
    EXPECT_EQ(decoded.status, c.typedE9) << c.codeset;
    if (decoded.status == Status::kCharacter) {
      EXPECT_EQ(decoded.length, 1u) << c.codeset;
      EXPECT_EQ(decoded.character, c.character) << c.codeset;
    }
  }
  // Every glyph of a converted set is one printable byte or its look-alike.
  const Charset latin1 = CharsetOfCodeset("ISO-8859-1");
  for (int code = 0; code < 0x100; ++code) {
    const std::string_view glyph = latin1.Glyph(static_cast<std::uint8_t>(code));
    ASSERT_EQ(glyph.size(), 1u) << code;
    const auto byte = static_cast<std::uint8_t>(glyph[0]);
    EXPECT_TRUE(byte == static_cast<std::uint8_t>(Cp437ToAscii(static_cast<std::uint8_t>(code))) ||
                (byte >= 0xa0 && Cp437ToUnicode(static_cast<std::uint8_t>(code)) == byte))
        << code;
  }
}

TEST(Cp437Test, CodesetOfLocaleName) {
  const std::pair<const char*, const char*> cases[] = {
      {"en_US.ISO-8859-1", "ISO-8859-1"}, {"de_DE.ISO-8859-15@euro", "ISO-8859-15"},
      {"xx_XX.UTF-8", "UTF-8"},           {"C", "ANSI_X3.4-1968"},
      {"POSIX", "ANSI_X3.4-1968"},        {"en_US", "ANSI_X3.4-1968"},
  };
  for (const auto& [name, codeset] : cases) {
    EXPECT_EQ(CodesetOfLocaleName(name), codeset) << name;
  }
}

}  // namespace
}  // namespace console
