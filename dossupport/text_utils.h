// Stateless functions over short texts: numeric field conversion, right padding, trimming and
// upper-casing in code page 437. Each takes its text by value and returns a new text.
#pragma once

#include <cstdint>

#include "dossupport/short_text.h"

namespace dossupport {

inline constexpr char kBlank = ' ';

// Converts a decimal number, or a hexadecimal one written with "$", with optional leading and
// trailing blanks and an optional sign. On success stores the value in `value` and returns
// true; on failure stores the 1-based position of the first rejected character (always at
// least 1) and returns false. `value` is written either way.
bool TextToLong(Text text, std::int32_t& value);

// The text extended with `fill` to `width` characters; a text at least that long is returned
// unchanged.
Text PadText(Text text, char fill, std::uint8_t width);

// PadText with the blank as fill character.
Text PadRight(Text text, std::uint8_t width);

// The text without the characters of codes 0 to 32 at either end.
Text TrimText(Text text);

// Upper case of one code page 437 character: "a" to "z" and the accented letters 81h to A7h.
char UpcaseChar(char c);

// Every character passed through UpcaseChar.
Text UpcaseText(Text text);

}  // namespace dossupport
