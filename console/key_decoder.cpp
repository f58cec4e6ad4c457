#include "console/key_decoder.h"

namespace console {
namespace {

// Longer control sequences are not keys; they are cut short as malformed.
constexpr int kMaxSequence = 16;

bool Continuation(std::uint8_t byte) {
  return (byte & 0xC0) == 0x80;
}

}  // namespace

void KeyDecoder::Feed(std::string_view bytes, std::deque<Key>& keys) {
  for (const char c : bytes) {
    Take(static_cast<std::uint8_t>(c), keys);
  }
}

void KeyDecoder::Settle(std::deque<Key>& keys) {
  switch (state_) {
    case State::kAfterEscape:
      keys.push_back(Key::Char(kEscape));
      break;
    case State::kCsi:
    case State::kSs3:
      // Escape then "[" or "O" with nothing after: what Alt-[ and Alt-O send.
      keys.push_back(Key::Function());
      break;
    case State::kGround:
    case State::kUtf8:
      break;
  }
  state_ = State::kGround;
}

void KeyDecoder::Take(std::uint8_t byte, std::deque<Key>& keys) {
  switch (state_) {
    case State::kGround:
      TakeGround(byte, keys);
      return;
    case State::kAfterEscape:
      if (byte == '[' || byte == 'O') {
        state_ = byte == '[' ? State::kCsi : State::kSs3;
        sequenceLength_ = 0;
      } else if (byte >= 0x20 && byte < 0x7F) {
        // Escape and a printable character together: an Alt key.
        keys.push_back(Key::Function());
        state_ = State::kGround;
      } else {
        // Another Escape, a control code or a non-ASCII byte cannot continue a sequence: the
        // Escape was pressed alone.
        keys.push_back(Key::Char(kEscape));
        state_ = State::kGround;
        TakeGround(byte, keys);
      }
      return;
    case State::kCsi:
    case State::kSs3:
      if (state_ == State::kCsi && sequenceLength_ == 0 && byte == '[') {
        state_ = State::kSs3;  // the Linux console's F1 to F5: Escape, "[", "[" and a letter
        return;
      }
      if (byte >= 0x20 && byte < 0x40 && ++sequenceLength_ < kMaxSequence) {
        return;  // parameters and intermediates
      }
      keys.push_back(Key::Function());
      state_ = State::kGround;
      if (byte < 0x20 || byte > 0x7E) {
        TakeGround(byte, keys);  // a malformed sequence does not swallow the next key
      }
      return;
    case State::kUtf8:
      if (!Continuation(byte)) {
        state_ = State::kGround;
        TakeGround(byte, keys);
        return;
      }
      utf8Value_ = (utf8Value_ << 6) | (byte & 0x3Fu);
      if (--utf8Missing_ > 0) {
        return;
      }
      state_ = State::kGround;
      {
        // Overlong forms and surrogates are not characters.
        static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        const bool valid = utf8Value_ >= kSmallest[utf8Length_] && utf8Value_ <= 0x10FFFF &&
                           (utf8Value_ < 0xD800 || utf8Value_ > 0xDFFF);
        if (valid) {
          TakeCharacter(utf8Value_, keys);
        }
      }
      return;
  }
}

void KeyDecoder::TakeGround(std::uint8_t byte, std::deque<Key>& keys) {
  const std::optional<std::uint8_t> code = lineEnds_.Fold(byte);
  if (!code) {
    return;
  }
  if (*code == kEnter) {
    keys.push_back(Key::Char(kEnter));
  } else if (byte == kEscape) {
    state_ = State::kAfterEscape;
  } else if (byte < 0x80) {
    keys.push_back(Key::Char(byte));
  } else if (charset_ == Charset::kAscii) {
    // A byte of a character set not known here: a key that line input ignores.
    keys.push_back(Key::Function());
  } else if (byte >= 0xC2 && byte <= 0xF4) {
    utf8Length_ = byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    utf8Missing_ = utf8Length_ - 1;
    utf8Value_ = byte & (0x7Fu >> utf8Length_);
    state_ = State::kUtf8;
  }
  // Anything else is not UTF-8 and is dropped.
}

void KeyDecoder::TakeCharacter(char32_t character, std::deque<Key>& keys) {
  if (const std::optional<std::uint8_t> code = UnicodeToCp437(character)) {
    keys.push_back(Key::Char(*code));
  } else {
    keys.push_back(Key::Function());  // typed, but with no code page 437 form: ignored
  }
}

}  // namespace console
