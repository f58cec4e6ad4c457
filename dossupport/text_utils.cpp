#include "dossupport/text_utils.h"

#include <array>
#include <cstddef>

namespace dossupport {
namespace {

std::uint8_t Code(char c) {
  return static_cast<std::uint8_t>(c);
}

// Value of a digit in the given base, or -1 when the character is not one.
int DigitValue(char c, int base) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (base == 16) {
    if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
  }
  return -1;
}

// Upper case of code page 437 characters 81h to A7h: letters with a capital in the code page
// map to it, the others lose their accent, capitals and symbols map to themselves.
constexpr std::array<std::uint8_t, 0xA7 - 0x81 + 1> kUpcaseTable = {
    0x9A, 0x90, 0x41, 0x8E, 0x41, 0x8F, 0x80, 0x45, 0x45, 0x45, 0x49, 0x49, 0x49,  // 81h-8Dh
    0x8E, 0x8F, 0x90, 0x92, 0x92, 0x4F, 0x99, 0x4F, 0x55, 0x55, 0x59, 0x99, 0x9A,  // 8Eh-9Ah
    0x9B, 0x9C, 0x9D, 0x9E, 0x9F, 0x41, 0x49, 0x4F, 0x55, 0xA5, 0xA5, 0x41, 0x4F,  // 9Bh-A7h
};

}  // namespace

bool TextToLong(Text text, std::int32_t& value) {
  while (!text.empty() && text.back() == kBlank) {
    text.Truncate(text.size() - 1);
  }

  const std::size_t length = text.size();
  // Positions are 1-based; `at` is the 0-based index of the next character.
  const auto fail = [&value](std::size_t index) {
    value = static_cast<std::int32_t>(index + 1);
    return false;
  };
  std::size_t at = 0;
  while (at < length && text[at] == kBlank) {
    ++at;
  }
  if (at == length) {
    return fail(length);
  }

  bool negative = false;
  if (text[at] == '+' || text[at] == '-') {
    negative = text[at] == '-';
    ++at;
    if (at == length) {
      return fail(length);
    }
  }

  // The magnitude is accumulated in 32 unsigned bits: hexadecimal takes the bits as they stand,
  // decimal is held to at most 2147483647.
  std::uint32_t magnitude = 0;
  if (text[at] == '$') {
    ++at;
    if (at == length) {
      return fail(length);
    }
    for (; at < length; ++at) {
      const int digit = DigitValue(text[at], 16);
      if (digit < 0 || (magnitude & 0xF0000000u) != 0) {
        return fail(at);
      }
      magnitude = (magnitude << 4) | static_cast<std::uint32_t>(digit);
    }
  } else {
    for (; at < length; ++at) {
      const int digit = DigitValue(text[at], 10);
      if (digit < 0) {
        return fail(at);
      }
      const std::uint64_t next = std::uint64_t{magnitude} * 10 + static_cast<std::uint64_t>(digit);
      if (next > 2147483647u) {
        return fail(at);
      }
      magnitude = static_cast<std::uint32_t>(next);
    }
  }
  if (negative) {
    magnitude = 0u - magnitude;
  }
  value = static_cast<std::int32_t>(magnitude);
  return true;
}

Text PadText(Text text, char fill, std::uint8_t width) {
  while (text.size() < width) {
    text.Append(fill);
  }
  return text;
}

Text PadRight(Text text, std::uint8_t width) {
  return PadText(text, kBlank, width);
}

Text TrimText(Text text) {
  const auto blankOrControl = [](char c) { return Code(c) <= 32; };
  while (!text.empty() && blankOrControl(text.back())) {
    text.Truncate(text.size() - 1);
  }
  std::size_t leading = 0;
  while (leading < text.size() && blankOrControl(text[leading])) {
    ++leading;
  }
  text.EraseFront(leading);
  return text;
}

char UpcaseChar(char c) {
  const std::uint8_t code = Code(c);
  if (code >= 0x61 && code <= 0x7A) {
    return static_cast<char>(code - 0x20);
  }
  if (code >= 0x81 && code <= 0xA7) {
    return static_cast<char>(kUpcaseTable[code - 0x81]);
  }
  return c;
}

Text UpcaseText(Text text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = UpcaseChar(text[i]);
  }
  return text;
}

}  // namespace dossupport
