// The text utilities from any text of up to 255 characters.
//
// Input: a byte for the pad width and fill, then the text.
// Checked:
//  - TextToLong takes exactly the texts a plain reading of its grammar takes (blanks, a sign, "$"
//    and hexadecimal digits or decimal digits up to 2147483647, blanks), with the same value,
//    and on failure stores a position from 1 to just past the text's end;
//  - PadText keeps the text as a prefix and fills it to the width or the capacity;
//  - TrimText leaves a piece of the text with no code 0 to 32 at either end, and trimming again
//    changes nothing;
//  - UpcaseText keeps the length, changes only what UpcaseChar changes, and is its own fixed
//    point.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "dossupport/text_utils.h"

namespace dossupport {
namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "text_utils_fuzzer: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) {
    Fail(what);
  }
}

// The value of a number text, or nothing when it is none.
std::optional<std::int32_t> ReadNumber(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  text = text.substr(first, text.find_last_not_of(' ') - first + 1);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  if (!text.empty() && text.front() == '$') {
    text.remove_prefix(1);
    if (text.empty()) {
      return std::nullopt;
    }
    for (const char c : text) {
      int digit = -1;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      }
      if (digit < 0) {
        return std::nullopt;
      }
      magnitude = magnitude * 16 + static_cast<std::uint64_t>(digit);
      if (magnitude > 0xFFFFFFFFu) {
        return std::nullopt;
      }
    }
  } else {
    if (text.empty()) {
      return std::nullopt;
    }
    for (const char c : text) {
      if (c < '0' || c > '9') {
        return std::nullopt;
      }
      magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
      if (magnitude > 2147483647u) {
        return std::nullopt;
      }
    }
  }
  // The 32 bits as they stand, negated modulo 2^32 for a "-".
  auto bits = static_cast<std::uint32_t>(magnitude);
  if (negative) {
    bits = 0u - bits;
  }
  return static_cast<std::int32_t>(bits);
}

bool ControlOrBlank(char c) {
  return static_cast<std::uint8_t>(c) <= 32;
}

}  // namespace
}  // namespace dossupport

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dossupport;
  if (size < 1 || size - 1 > kShortTextMax) {
    return 0;
  }
  const std::uint8_t width = data[0];
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);
  const Text text(raw);
  Check(text.view() == raw, "a short text does not hold what it was given");

  std::int32_t value = 0;
  const bool ok = TextToLong(text, value);
  const std::optional<std::int32_t> expected = ReadNumber(raw);
  Check(ok == expected.has_value(), "TextToLong takes a text that is no number, or refuses one");
  if (ok) {
    Check(value == *expected, "TextToLong reads another value");
  } else {
    Check(value >= 1 && static_cast<std::size_t>(value) <= raw.size() + 1,
          "TextToLong's failure position is past the end of the text");
  }

  const char fill = static_cast<char>(width % 2 == 0 ? ' ' : '*');
  const Text padded = PadText(text, fill, width);
  Check(padded.view().substr(0, raw.size()) == raw, "PadText changes the text");
  Check(padded.size() == std::max<std::size_t>(raw.size(), width), "PadText pads to another width");
  for (std::size_t i = raw.size(); i < padded.size(); ++i) {
    Check(padded[i] == fill, "PadText fills with another character");
  }
  Check(PadRight(text, width) == PadText(text, ' ', width), "PadRight is not PadText with blanks");

  const Text trimmed = TrimText(text);
  Check(raw.find(trimmed.view()) != std::string_view::npos, "TrimText makes a text of its own");
  Check(trimmed.empty() || (!ControlOrBlank(trimmed[0]) && !ControlOrBlank(trimmed.back())),
        "TrimText leaves a blank or control character at an end");
  Check(TrimText(trimmed) == trimmed, "trimming twice trims more");
  if (!raw.empty() && !ControlOrBlank(raw.front()) && !ControlOrBlank(raw.back())) {
    Check(trimmed == raw, "TrimText trims a text with nothing to trim");
  }

  const Text upper = UpcaseText(text);
  Check(upper.size() == text.size(), "UpcaseText changes the length");
  for (std::size_t i = 0; i < text.size(); ++i) {
    Check(upper[i] == UpcaseChar(text[i]), "UpcaseText is not UpcaseChar on each character");
    const auto code = static_cast<std::uint8_t>(text[i]);
    if (code < 0x61 || (code > 0x7A && code < 0x81) || code > 0xA7) {
      Check(upper[i] == text[i], "UpcaseText changes a character that has no case");
    }
  }
  Check(UpcaseText(upper) == upper, "upper-casing twice changes more");
  return 0;
}
