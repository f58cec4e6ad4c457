// Code page 437, the program's character set, and the characters a terminal sends and shows.
// Every code page 437 byte has a glyph, the control codes and 7Fh included; the terminal gets
// that glyph in its own character set, or an ASCII look-alike where the set has no form of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace console {

// The character set of the terminal: how each code page 437 byte is sent to it and how the
// bytes it sends are read. A small value, cheap to copy; what it holds is built once, when the
// set is looked up, and never changes.
class Charset {
 public:
  enum class Kind : std::uint8_t {
    kUtf8,       // the terminal takes and sends UTF-8
    kAscii,      // only 7-bit ASCII is relied on
    kConverted,  // another set, converted by the C library
  };

  static const Charset kUtf8;
  static const Charset kAscii;

  Kind kind() const { return kind_; }

  // The bytes the terminal gets for the glyph of `code`.
  std::string_view Glyph(std::uint8_t code) const;

  struct Decoded {
    enum class Status : std::uint8_t { kCharacter, kIncomplete, kInvalid };
    Status status = Status::kInvalid;
    std::size_t length = 0;  // bytes of the character
    char32_t character = 0;
  };
  // The character that `bytes` begin with, in a converted set: a whole character, the start of
  // one whose further bytes are still to come, or bytes that begin no character.
  Decoded DecodeCharacter(std::string_view bytes) const;

 private:
  struct Tables;
  constexpr explicit Charset(Kind kind) : kind_(kind) {}
  Charset(Kind kind, std::shared_ptr<const Tables> tables);
  friend Charset CharsetOfCodeset(std::string_view codeset);

  Kind kind_;
  std::shared_ptr<const Tables> tables_;
};

// The character set of a code set name (what nl_langinfo(CODESET) says, or the part of a
// locale's name after its dot): UTF-8 when it says so ("UTF-8", "utf8", any case); the C
// library's conversion when it knows the set and the set keeps ASCII as ASCII and has some
// character beyond it; ASCII otherwise.
Charset CharsetOfCodeset(std::string_view codeset);

// The code set a locale's name gives: what follows its dot, up to a modifier ("@euro"); ASCII
// for a name without one ("C", "POSIX", "en_US").
std::string CodesetOfLocaleName(std::string_view name);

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
