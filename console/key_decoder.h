// Turns the bytes a terminal sends into keys. UTF-8 characters become their code page 437
// bytes; the escape sequences of arrow, function and Alt keys become one function key each; a
// lone Escape is told from the start of a sequence only when no further byte follows within a
// short time, which the caller measures and reports by Settle(). CR, LF and CR LF are each one
// Enter. Every other byte below 80h, Ctrl-C and Backspace included, is the key of that code.
#pragma once

#include <cstdint>
#include <deque>
#include <string_view>

#include "console/cp437.h"
#include "console/key_source.h"
#include "console/line_ends.h"

namespace console {

// How long a terminal may take between the bytes of one escape sequence.
inline constexpr int kEscapeTimeoutMs = 50;

class KeyDecoder {
 public:
  explicit KeyDecoder(Charset charset) : charset_(charset) {}

  // Appends to `keys` the keys that `bytes` complete.
  void Feed(std::string_view bytes, std::deque<Key>& keys);

  // No further byte came in time: what is held is decided. A lone Escape is the Escape key, an
  // unfinished sequence is a function key, an unfinished UTF-8 character is dropped.
  void Settle(std::deque<Key>& keys);

  // True while bytes are held that a further byte or Settle() must decide.
  bool Holding() const { return state_ != State::kGround; }

 private:
  enum class State : std::uint8_t { kGround, kAfterEscape, kCsi, kSs3, kUtf8 };

  void Take(std::uint8_t byte, std::deque<Key>& keys);
  void TakeGround(std::uint8_t byte, std::deque<Key>& keys);
  void TakeCharacter(char32_t character, std::deque<Key>& keys);

  Charset charset_;
  State state_ = State::kGround;
  LineEndFolder lineEnds_;
  int sequenceLength_ = 0;  // bytes of the escape sequence after the introducer
  int utf8Missing_ = 0;     // continuation bytes still to come
  int utf8Length_ = 0;
  char32_t utf8Value_ = 0;
};

}  // namespace console
