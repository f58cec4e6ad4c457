// Code page 437, the program's character set, and the characters a terminal sends and shows.
// Every code page 437 byte has a glyph, the control codes and 7Fh included; UTF-8 terminals get
// the Unicode character of that glyph, others an ASCII look-alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace console {

enum class Charset : std::uint8_t {
  kUtf8,   // the terminal takes and sends UTF-8
  kAscii,  // anything else: only 7-bit ASCII is relied on
};

// The character set a locale's code set (or, failing that, the locale's name) stands for:
// UTF-8 when it says so ("UTF-8", "utf8", any case), ASCII otherwise.
Charset CharsetOfCodeset(std::string_view codeset);

// The Unicode character shown for a code page 437 byte (00h is shown as a blank).
char32_t Cp437ToUnicode(std::uint8_t code);

// The UTF-8 bytes of the glyph of `code`.
std::string_view Cp437ToUtf8(std::uint8_t code);

// A printable ASCII character that looks like the glyph of `code`: the letter without its
// accent, "+", "-" and "|" for box drawing, "#" for blocks, "?" where nothing is close.
char Cp437ToAscii(std::uint8_t code);

// The code page 437 byte of a typed character. Only the characters of 80h to FFh are looked up
// here (ASCII arrives as itself); the glyphs of the control codes are not typed characters.
std::optional<std::uint8_t> UnicodeToCp437(char32_t character);

}  // namespace console
