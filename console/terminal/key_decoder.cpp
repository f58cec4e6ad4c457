#include "console/terminal/key_decoder.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace console {
namespace {

constexpr std::uint8_t kBell = 0x07;

bool Continuation(std::uint8_t byte) {
  return (byte & 0xC0) == 0x80;
}

// The bytes of a UTF-8 character that begins with `byte`, 0 when no character does.
int Utf8Length(std::uint8_t byte) {
  if (byte < 0xC2 || byte > 0xF4) {
    return 0;
  }
  return byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
}

// The key of the numeric keypad that a terminal in keypad application mode sends as SS3 and
// `final`: its digits, operators, point, comma, equals sign and Enter. Nothing for any other.
std::optional<std::uint8_t> KeypadKey(std::uint8_t final) {
  if (final >= 'p' && final <= 'y') {
    return static_cast<std::uint8_t>('0' + (final - 'p'));
  }
  switch (final) {
    case 'j':
      return '*';
    case 'k':
      return '+';
    case 'l':
      return ',';
    case 'm':
      return '-';
    case 'n':
      return '.';
    case 'o':
      return '/';
    case 'X':
      return '=';
    case 'M':
      return kEnter;
    default:
      return std::nullopt;
  }
}

// True for a control sequence that a terminal sends of itself or in answer to a program's
// question, never for a key: the focus moving in or out, mouse reports (the SGR and urxvt
// encodings; the oldest one has a state of its own), the cursor's position, device attributes
// and status, a mode's state, the window's state and size, terminal parameters, the keyboard
// protocol's flags, the locator. The cursor's position reported in row 1 looks like a function
// key with modifiers of some terminals (Shift-F3 as CSI 1;2R): taken as a report, that key only
// no longer ends the introduction's wait, which any other key does.
bool IsReport(std::uint8_t prefix, std::uint8_t intermediate, bool hasParameters,
              std::uint8_t final) {
  if (intermediate != 0) {
    return (intermediate == '$' && final == 'y') || (intermediate == '&' && final == 'w');
  }
  switch (final) {
    case 'I':
    case 'O':
      return !hasParameters;
    case 'M':
      return prefix == '<' || (prefix == 0 && hasParameters);
    case 'm':
      return prefix == '<' || prefix == '>';
    case 'c':
      return prefix == '?' || prefix == '>';
    case 'R':
    case 'n':
    case 't':
    case 'x':
      return hasParameters;
    case 'u':
      return prefix == '?';
    default:
      return false;
  }
}

// The numbers of a control sequence's parameters: fields parted by ";", each of numbers parted by
// ":" (an empty one is 0). Nothing when the parameters hold any other byte, or a number past any
// a key is sent with.
std::optional<std::vector<std::vector<std::uint32_t>>> ParameterFields(std::string_view text) {
  constexpr std::uint32_t kLargest = 0x10FFFF;
  std::vector<std::vector<std::uint32_t>> fields(1, std::vector<std::uint32_t>(1, 0));
  for (const char c : text) {
    if (c == ';') {
      fields.emplace_back(1, 0);
    } else if (c == ':') {
      fields.back().push_back(0);
    } else if (c >= '0' && c <= '9') {
      std::uint32_t& number = fields.back().back();
      number = number * 10 + static_cast<std::uint32_t>(c - '0');
      if (number > kLargest) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  return fields;
}

// The `index`th number of `field`, 0 when it has none.
std::uint32_t Number(const std::vector<std::uint32_t>& field, std::size_t index) {
  return index < field.size() ? field[index] : 0;
}

// The modifiers of the keyboard protocols, sent as 1 plus the sum of their bits.
constexpr std::uint32_t kShift = 1;
constexpr std::uint32_t kAlt = 2;
constexpr std::uint32_t kCtrl = 4;
constexpr std::uint32_t kSuper = 8;
constexpr std::uint32_t kHyper = 16;
constexpr std::uint32_t kMeta = 32;
constexpr std::uint32_t kCapsLock = 64;
// Event types of the kitty keyboard protocol: a key let go is no key.
constexpr std::uint32_t kReleased = 3;

bool Letter(std::uint32_t code) {
  return (code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z');
}

// The kitty keyboard protocol's codes of the keypad (in its private use area): the keypad's
// digits, point, operators, Enter, equals sign and separator.
std::optional<std::uint8_t> KittyKeypadKey(std::uint32_t code) {
  static constexpr std::string_view kKeys = "0123456789./*-+\r=,";
  constexpr std::uint32_t kKeypadZero = 57399;
  if (code < kKeypadZero || code >= kKeypadZero + kKeys.size()) {
    return std::nullopt;
  }
  const char key = kKeys[code - kKeypadZero];
  return key == '\r' ? kEnter : static_cast<std::uint8_t>(key);
}

// The key that a key of code point `code` makes with `modifiers` (the bits above). `shifted` is
// what Shift makes of it, when the terminal said (0: not said); `shiftApplied`: the code is the
// character already shifted (xterm's form). Alt, Super, Hyper and Meta make an Alt key; Ctrl
// with a letter or one of @[\]^_ its control code; a code with no code page 437 form, a key of
// the protocol's own (F13 and the like), or Shift on a key whose shifted character was not said,
// a key that line input ignores.
Key KeyOfCode(std::uint32_t code, std::uint32_t modifiers, std::uint32_t shifted,
              bool shiftApplied) {
  if ((modifiers & (kAlt | kSuper | kHyper | kMeta)) != 0) {
    return Key::Function();
  }
  if ((modifiers & kCtrl) != 0) {
    if (Letter(code) || (code >= '@' && code <= '_')) {
      return Key::Char(static_cast<std::uint8_t>(code & 0x1F));
    }
    return Key::Function();
  }
  const bool control = code < 0x20 || code == 0x7F;
  if (!shiftApplied && !control) {
    const bool shift = (modifiers & kShift) != 0;
    if (shift && shifted != 0) {
      code = shifted;
    } else if (Letter(code)) {
      const bool upper = shift != ((modifiers & kCapsLock) != 0);
      code = upper ? (code & ~0x20u) : (code | 0x20u);
    } else if (shift) {
      return Key::Function();
    }
  }
  if (const std::optional<std::uint8_t> keypad = KittyKeypadKey(code)) {
    return Key::Char(*keypad);
  }
  if (code == '\r' || code == '\n') {
    return Key::Char(kEnter);
  }
  if (code < 0x80) {
    return Key::Char(static_cast<std::uint8_t>(code));
  }
  if (code <= 0x9F || (code >= 0xD800 && code <= 0xDFFF)) {
    return Key::Function();
  }
  const std::optional<std::uint8_t> character = UnicodeToCp437(static_cast<char32_t>(code));
  return character ? Key::Char(*character) : Key::Function();
}

// The 8-bit control codes that begin a sequence: SS3, DCS, SOS, CSI, OSC, PM and APC.
bool BeginsSequence(std::uint8_t code) {
  return code == 0x8F || code == 0x90 || code == 0x98 || code == 0x9B || code == 0x9D ||
         code == 0x9E || code == 0x9F;
}

}  // namespace

void KeyDecoder::DeclareKeys(const std::vector<std::string>& keys) {
  declaredEndings_.clear();
  const auto normal = [](std::string key) {
    // The 8-bit CSI and SS3 as the decoder holds them: Escape and the byte 40h below.
    if (!key.empty() && (key[0] == '\x9b' || key[0] == '\x8f')) {
      key.replace(0, 1, {static_cast<char>(kEscape), key[0] == '\x9b' ? '[' : 'O'});
    }
    return key;
  };
  std::vector<std::string> normalKeys;
  for (const std::string& key : keys) {
    if (!key.empty()) {
      normalKeys.push_back(normal(key));
    }
  }
  for (const std::string& key : normalKeys) {
    const auto last = static_cast<std::uint8_t>(key.back());
    const bool grammarGoesOn = key.size() >= 3 && key.size() <= kSequenceKept &&
                               key[0] == static_cast<char>(kEscape) &&
                               (key[1] == '[' || key[1] == 'O') && last >= 0x20 && last < 0x40;
    const bool longerOneDeclared =
        std::any_of(normalKeys.begin(), normalKeys.end(), [&](const std::string& other) {
          return other.size() > key.size() && other.starts_with(key);
        });
    if (grammarGoesOn && !longerOneDeclared) {
      declaredEndings_.push_back(key);
    }
  }
  std::sort(declaredEndings_.begin(), declaredEndings_.end());
  declaredEndings_.erase(std::unique(declaredEndings_.begin(), declaredEndings_.end()),
                         declaredEndings_.end());
}

void KeyDecoder::Feed(std::string_view bytes, std::deque<Key>& keys) {
  for (const char c : bytes) {
    const auto byte = static_cast<std::uint8_t>(c);
    // The LF of a CR LF is nothing, wherever the CR was taken.
    if (lineEnds_.Fold(byte)) {
      Take(byte, keys);
    }
  }
}

void KeyDecoder::Settle(std::deque<Key>& keys) {
  switch (state_) {
    case State::kAfterEscape:
      keys.push_back(Key::Char(kEscape));
      break;
    case State::kCsi:
    case State::kSs3:
    case State::kMouse:
    case State::kString:
    case State::kStringEscape:
      // Also what Alt-[, Alt-O, Alt-] and the like send when nothing follows them.
      keys.push_back(Key::Function());
      break;
    case State::kUtf8:
    case State::kMultibyte:
      if (alt_) {
        keys.push_back(Key::Function());
      }
      break;
    case State::kGround:
      break;
  }
  state_ = State::kGround;
  alt_ = false;
  multibyte_.clear();
}

int KeyDecoder::HoldTimeoutMs() const {
  if (state_ == State::kUtf8 || state_ == State::kMultibyte) {
    return std::max(kCharacterTimeoutMs, escapeTimeoutMs_);
  }
  return escapeTimeoutMs_;
}

void KeyDecoder::Take(std::uint8_t byte, std::deque<Key>& keys) {
  switch (state_) {
    case State::kGround:
      TakeGround(byte, keys);
      return;
    case State::kAfterEscape:
      TakeAfterEscape(byte, keys);
      return;
    case State::kCsi:
    case State::kSs3:
      TakeSequence(byte, keys);
      return;
    case State::kMouse:
      TakeMouse(byte, keys);
      return;
    case State::kString:
    case State::kStringEscape:
      TakeString(byte, keys);
      return;
    case State::kUtf8:
      TakeUtf8(byte, keys);
      return;
    case State::kMultibyte:
      multibyte_.push_back(static_cast<char>(byte));
      DecodeMultibyte(keys);
      return;
  }
}

void KeyDecoder::TakeGround(std::uint8_t byte, std::deque<Key>& keys) {
  if (byte == '\r' || byte == '\n') {
    keys.push_back(Key::Char(kEnter));
  } else if (byte == kEscape) {
    state_ = State::kAfterEscape;
  } else if (byte < 0x80) {
    keys.push_back(Key::Char(byte));
  } else {
    StartCharacter(byte, keys);
  }
}

void KeyDecoder::TakeAfterEscape(std::uint8_t byte, std::deque<Key>& keys) {
  switch (byte) {
    case '[':
    case 'O':
      state_ = byte == '[' ? State::kCsi : State::kSs3;
      sequenceHasParameters_ = false;
      sequencePrefix_ = 0;
      sequenceIntermediate_ = 0;
      sequence_.assign({static_cast<char>(kEscape), static_cast<char>(byte)});
      sequenceCut_ = false;
      fromKeypad_ = byte == 'O';
      return;
    case ']':  // operating system command
    case 'P':  // device control string
    case 'X':  // start of string
    case '^':  // privacy message
    case '_':  // application program command
      state_ = State::kString;
      stringPrevious_ = 0;
      return;
    case kEscape:
      // Escape pressed, and something else begins with the second one.
      keys.push_back(Key::Char(kEscape));
      return;
    case kCtrlC:
      // The break key is never taken into an Alt key.
      keys.push_back(Key::Char(kEscape));
      state_ = State::kGround;
      TakeGround(byte, keys);
      return;
    default:
      break;
  }
  state_ = State::kGround;
  if (byte < 0x80) {
    // Escape and any other key together, a control key (Enter, Tab, Backspace) included: an
    // Alt key.
    keys.push_back(Key::Function());
    return;
  }
  // Escape and a character of the set: an Alt key as well, once the character is whole.
  alt_ = true;
  StartCharacter(byte, keys);
}

void KeyDecoder::TakeSequence(std::uint8_t byte, std::deque<Key>& keys) {
  if (state_ == State::kCsi && !sequenceHasParameters_ && byte == '[') {
    state_ = State::kSs3;  // the Linux console's F1 to F5: Escape, "[", "[" and a letter
    fromKeypad_ = false;
    sequence_.push_back('[');
    return;
  }
  if (state_ == State::kSs3 && fromKeypad_ && !sequenceHasParameters_) {
    if (const std::optional<std::uint8_t> key = KeypadKey(byte)) {
      keys.push_back(Key::Char(*key));
      state_ = State::kGround;
      return;
    }
  }
  if (byte >= 0x20 && byte < 0x40) {
    // Parameters and intermediates, however many: a private marker ("<", "=", ">" or "?")
    // first, and the last intermediate, tell the reports apart.
    if (!sequenceHasParameters_ && byte >= 0x3C) {
      sequencePrefix_ = byte;
    } else if (byte < 0x30) {
      sequenceIntermediate_ = byte;
    }
    sequenceHasParameters_ = true;
    if (sequence_.size() < kSequenceKept) {
      sequence_.push_back(static_cast<char>(byte));
    } else {
      sequenceCut_ = true;
    }
    // A key the terminal's description declares ends where it ends, whatever the grammar says
    // of its last byte; and so does rxvt's form of a key with Shift, a number and "$" (its
    // Shift-End, ESC [ 8 $, and Shift-F11, ESC [ 23 $, which rxvt-unicode's description leaves
    // out), which no terminal's answer has the shape of (a mode's state, CSI 4 ; 2 $ y, has two
    // numbers).
    if (!sequenceCut_ &&
        (RxvtShiftedKey() ||
         std::binary_search(declaredEndings_.begin(), declaredEndings_.end(), sequence_))) {
      EndSequence(keys);
    }
    return;
  }
  if (state_ == State::kCsi && !sequenceHasParameters_ && byte == 'M') {
    // The old mouse report: button, column and row follow as one byte each.
    state_ = State::kMouse;
    mouseBytes_ = 3;
    mouseContinuations_ = 0;
    return;
  }
  if (state_ == State::kCsi && byte >= 0x40 && byte <= 0x7E &&
      IsReport(sequencePrefix_, sequenceIntermediate_, sequenceHasParameters_, byte)) {
    EndReport();
    return;
  }
  if (state_ == State::kCsi && byte >= 0x40 && byte <= 0x7E && EndKeyWithParameters(byte, keys)) {
    return;
  }
  EndSequence(keys);
  if (byte < 0x20 || byte > 0x7E) {
    TakeGround(byte, keys);  // a malformed sequence does not swallow the next key
  }
}

void KeyDecoder::TakeMouse(std::uint8_t byte, std::deque<Key>& keys) {
  // Every byte of a report is 20h or above; a coordinate past 95 may come as a UTF-8
  // character, whose further bytes belong to it.
  if (byte < 0x20) {
    EndSequence(keys);
    TakeGround(byte, keys);
    return;
  }
  if (mouseContinuations_ > 0 && Continuation(byte)) {
    --mouseContinuations_;
  } else if (mouseBytes_ > 0) {
    --mouseBytes_;
    const int length = charset_.kind() == Charset::Kind::kUtf8 ? Utf8Length(byte) : 0;
    mouseContinuations_ = length > 0 ? length - 1 : 0;
  } else {
    EndSequence(keys);
    TakeGround(byte, keys);
    return;
  }
  if (mouseBytes_ == 0 && mouseContinuations_ == 0) {
    EndReport();
  }
}

void KeyDecoder::TakeString(std::uint8_t byte, std::deque<Key>& keys) {
  if (state_ == State::kStringEscape) {
    // The string ends here: by its terminator (Escape "\"), or because another sequence
    // begins, when it was no terminal's answer but perhaps an Alt key and what followed it.
    if (byte == '\\') {
      EndReport();
      return;
    }
    EndSequence(keys);
    state_ = State::kAfterEscape;
    TakeAfterEscape(byte, keys);
    return;
  }
  // The string ends at BEL or at the 8-bit string terminator, raw or as the UTF-8 of U+009C; a
  // 9Ch after another byte above 7Fh may be part of a character of the string.
  const bool terminator =
      byte == kBell ||
      (byte == 0x9C && (stringPrevious_ < 0x80 ||
                        (charset_.kind() == Charset::Kind::kUtf8 && stringPrevious_ == 0xC2)));
  if (terminator) {
    EndReport();
  } else if (byte == kEscape) {
    state_ = State::kStringEscape;
  } else if (byte < 0x20) {
    // No terminal sends a control code within a string: it is a key, and the string ended.
    EndSequence(keys);
    TakeGround(byte, keys);
  } else {
    stringPrevious_ = byte;
  }
}

void KeyDecoder::TakeUtf8(std::uint8_t byte, std::deque<Key>& keys) {
  if (!Continuation(byte)) {
    EndCharacter(false, 0, keys);
    TakeGround(byte, keys);
    return;
  }
  utf8Value_ = (utf8Value_ << 6) | (byte & 0x3Fu);
  if (--utf8Missing_ > 0) {
    return;
  }
  // Overlong forms and surrogates are not characters.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  const bool valid = utf8Value_ >= kSmallest[utf8Length_] && utf8Value_ <= 0x10FFFF &&
                     (utf8Value_ < 0xD800 || utf8Value_ > 0xDFFF);
  EndCharacter(valid, utf8Value_, keys);
}

void KeyDecoder::StartCharacter(std::uint8_t byte, std::deque<Key>& keys) {
  switch (charset_.kind()) {
    case Charset::Kind::kAscii:
      // A byte of a character set not known here: a key that line input ignores.
      alt_ = false;
      keys.push_back(Key::Function());
      return;
    case Charset::Kind::kUtf8:
      if (const int length = Utf8Length(byte); length > 0) {
        utf8Length_ = length;
        utf8Missing_ = length - 1;
        utf8Value_ = byte & (0x7Fu >> length);
        state_ = State::kUtf8;
      } else if (!alt_ && BeginsSequence(byte)) {
        // Not UTF-8, but the raw 8-bit form of a sequence, which a terminal set to send 8-bit
        // controls sends whatever its character set; the other 8-bit controls, like any byte
        // that is not UTF-8, are dropped. (Their UTF-8 forms, U+0080 to U+009F, are taken as
        // controls too.)
        TakeC1(byte, keys);
      } else {
        EndCharacter(false, 0, keys);
      }
      return;
    case Charset::Kind::kConverted:
      multibyte_.assign(1, static_cast<char>(byte));
      state_ = State::kMultibyte;
      DecodeMultibyte(keys);
      return;
  }
}

void KeyDecoder::DecodeMultibyte(std::deque<Key>& keys) {
  const Charset::Decoded decoded = charset_.DecodeCharacter(multibyte_);
  if (decoded.status == Charset::Decoded::Status::kIncomplete) {
    return;
  }
  // A character is taken whole; bytes that begin none lose their first byte, and what
  // follows it is read again, as it may be a key or begin a character.
  const bool valid = decoded.status == Charset::Decoded::Status::kCharacter;
  const std::string rest = multibyte_.substr(valid ? decoded.length : 1);
  multibyte_.clear();
  EndCharacter(valid, decoded.character, keys);
  for (const char c : rest) {
    Take(static_cast<std::uint8_t>(c), keys);
  }
}

void KeyDecoder::EndCharacter(bool valid, char32_t character, std::deque<Key>& keys) {
  state_ = State::kGround;
  if (std::exchange(alt_, false)) {
    keys.push_back(Key::Function());  // Alt and a character, or Escape and bytes of none
    return;
  }
  if (!valid) {
    return;  // not a character of the set: dropped
  }
  if (character >= 0x80 && character <= 0x9F) {
    TakeC1(static_cast<std::uint8_t>(character), keys);
  } else if (const std::optional<std::uint8_t> code = UnicodeToCp437(character)) {
    keys.push_back(Key::Char(*code));
  } else {
    keys.push_back(Key::Function());  // typed, but with no code page 437 form: ignored
  }
}

void KeyDecoder::TakeC1(std::uint8_t code, std::deque<Key>& keys) {
  state_ = State::kAfterEscape;
  TakeAfterEscape(static_cast<std::uint8_t>(code - 0x40), keys);
}

bool KeyDecoder::RxvtShiftedKey() const {
  if (state_ != State::kCsi || sequence_.size() < 4 || sequence_.back() != '$') {
    return false;
  }
  const std::string_view number = std::string_view(sequence_).substr(2, sequence_.size() - 3);
  return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool KeyDecoder::EndKeyWithParameters(std::uint8_t final, std::deque<Key>& keys) {
  if (sequencePrefix_ != 0 || sequenceIntermediate_ != 0 || sequenceCut_) {
    return false;
  }
  const auto fields = ParameterFields(std::string_view(sequence_).substr(2));
  if (!fields) {
    return false;
  }
  const std::uint32_t modifiers = fields->size() > 1 ? Number((*fields)[1], 0) : 0;
  if (fields->size() > 1 && Number((*fields)[1], 1) == kReleased) {
    EndReport();  // a key let go, in any of the protocol's forms: no key at all
    return true;
  }
  const std::vector<std::uint32_t>& first = fields->front();
  if (final == '~' && fields->size() == 3 && first.size() == 1 && first[0] == 27) {
    // xterm's modifyOtherKeys: CSI 27 ; modifiers ; character ~
    keys.push_back(KeyOfCode(Number((*fields)[2], 0), modifiers > 0 ? modifiers - 1 : 0, 0, true));
    state_ = State::kGround;
    return true;
  }
  if (final != 'u' || first[0] == 0) {
    return false;
  }
  // The kitty keyboard protocol: CSI code[:shifted[:base]] [; modifiers[:event] [; text]] u. The
  // text, when the terminal sends it, is what the key typed.
  state_ = State::kGround;
  if (fields->size() > 2 && (*fields)[2].front() != 0) {
    for (const std::uint32_t character : (*fields)[2]) {
      keys.push_back(KeyOfCode(character, 0, 0, true));
    }
    return true;
  }
  keys.push_back(KeyOfCode(first[0], modifiers > 0 ? modifiers - 1 : 0, Number(first, 1), false));
  return true;
}

void KeyDecoder::EndSequence(std::deque<Key>& keys) {
  keys.push_back(Key::Function());
  state_ = State::kGround;
}

void KeyDecoder::EndReport() {
  state_ = State::kGround;
}

void TimedKeyDecoder::Feed(std::string_view bytes, std::int64_t nowMs, std::deque<Key>& keys) {
  // Bytes that came after the time allowed begin anew, however late they are read: what was
  // held is decided first.
  if (decoder_.Holding() && nowMs - heldSince_ > decoder_.HoldTimeoutMs()) {
    decoder_.Settle(keys);
  }
  decoder_.Feed(bytes, keys);
  if (decoder_.Holding()) {
    heldSince_ = nowMs;
  }
}

bool TimedKeyDecoder::SettleWhenDue(std::int64_t nowMs, std::deque<Key>& keys) {
  if (!decoder_.Holding() || nowMs < heldSince_ + decoder_.HoldTimeoutMs()) {
    return false;
  }
  decoder_.Settle(keys);
  return true;
}

int TimedKeyDecoder::ReadTimeoutMs(std::int64_t nowMs, int timeoutMs) const {
  if (!decoder_.Holding()) {
    return timeoutMs;
  }
  const std::int64_t left =
      std::max<std::int64_t>(heldSince_ + decoder_.HoldTimeoutMs() - nowMs, 0);
  return timeoutMs < 0 ? static_cast<int>(left)
                       : static_cast<int>(std::min<std::int64_t>(left, timeoutMs));
}

}  // namespace console
