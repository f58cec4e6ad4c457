// The terminal's key decoder from any byte stream, in any character set, cut into reads at any
// places and with any pauses between them.
//
// Input: a byte choosing the character set, a byte choosing where the stream is cut, a byte
// choosing the pauses between the pieces, then the stream.
// Checked:
//  - in UTF-8, ASCII and Latin-1 the keys are what a model of the keys written apart from the
//    decoder makes of the stream (KeyModel below);
//  - the decoder takes sequences and characters whole across reads: the keys do not depend on
//    where the stream is cut, when no pause comes between the pieces (cut at the fuzzer's
//    places, and one byte a read);
//  - the terminal's key source over a fake terminal and clock gives the keys of the decoder
//    settled exactly where a pause outlasted what it waits for (HoldTimeoutMs after the last
//    byte), the suspend key taken out as a suspend of the terminal, whatever the pauses.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/terminal/cp437.h"
#include "console/terminal/key_decoder.h"
#include "console/terminal/terminal_io.h"
#include "console/terminal/terminal_port.h"

namespace console {
namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "key_decoder_fuzzer: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) {
    Fail(what);
  }
}

// The character sets, by the input's first byte: the model knows the first three.
enum class Set : std::uint8_t { kUtf8, kAscii, kLatin1, kEucJp, kGb18030, kCount };

Set SetOf(std::uint8_t choice) {
  return static_cast<Set>(choice % static_cast<std::uint8_t>(Set::kCount));
}

const Charset& CharsetOf(Set set) {
  static const Charset kSets[] = {Charset::kUtf8, Charset::kAscii, CharsetOfCodeset("ISO-8859-1"),
                                  CharsetOfCodeset("EUC-JP"), CharsetOfCodeset("GB18030")};
  return kSets[static_cast<std::size_t>(set)];
}

// The keys of a whole stream, settled at its end, in UTF-8, ASCII or Latin-1 (where each byte
// is the character of its value), as the decoder's contract describes them. Written apart from
// the decoder: it reads whole tokens from the stream, looking ahead as far as it needs, where
// the decoder is a machine of states fed one byte at a time.
class KeyModel {
 public:
  KeyModel(std::string_view stream, Set set) : set_(set) {
    // The LF of a CR LF is nothing, wherever the CR stands.
    for (std::size_t i = 0; i < stream.size(); ++i) {
      if (!(stream[i] == '\n' && i > 0 && stream[i - 1] == '\r')) {
        bytes_.push_back(stream[i]);
      }
    }
    while (!AtEnd()) {
      Token();
    }
  }

  const std::deque<Key>& keys() const { return keys_; }

 private:
  static constexpr std::uint8_t kBell = 0x07;

  bool AtEnd() const { return at_ >= bytes_.size(); }
  std::uint8_t Peek() const { return static_cast<std::uint8_t>(bytes_[at_]); }
  std::uint8_t Next() { return static_cast<std::uint8_t>(bytes_[at_++]); }
  // The byte just read is read again, as a key of its own or the start of one.
  void Unread() { --at_; }
  void Function() { keys_.push_back(Key::Function()); }
  void Char(std::uint8_t code) { keys_.push_back(Key::Char(code)); }
  // True at the end of the stream within a sequence or a string, which is then one function key.
  bool EndsUnfinished() {
    if (!AtEnd()) {
      return false;
    }
    Function();
    return true;
  }

  void Token() {
    const std::uint8_t byte = Next();
    if (byte == '\r' || byte == '\n') {
      Char(kEnter);
    } else if (byte == kEscape) {
      Escape();
    } else if (byte < 0x80) {
      Char(byte);
    } else {
      HighByte(byte, false);
    }
  }

  // After an Escape.
  void Escape() {
    // Escape twice: the first is the Escape key, and the second begins anew.
    while (!AtEnd() && Peek() == kEscape) {
      ++at_;
      Char(kEscape);
    }
    if (AtEnd()) {
      Char(kEscape);  // a lone Escape, nothing after it
      return;
    }
    const std::uint8_t byte = Next();
    if (byte == kCtrlC) {
      Char(kEscape);  // never an Alt key: the break stays a key of its own
      Unread();
    } else if (byte >= 0x80) {
      HighByte(byte, true);
    } else {
      Introduced(byte);
    }
  }

  // What Escape and `byte` (below 80h) begin; an 8-bit control code is Escape and the byte 40h
  // below it.
  void Introduced(std::uint8_t byte) {
    switch (byte) {
      case '[':
        Sequence(true, false);
        return;
      case 'O':
        Sequence(false, true);
        return;
      case ']':
      case 'P':
      case 'X':
      case '^':
      case '_':
        ControlString();
        return;
      default:
        Function();  // an Alt key
        return;
    }
  }

  static int Utf8Length(std::uint8_t lead) {
    if (lead >= 0xC2 && lead <= 0xDF) {
      return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
      return 3;
    }
    return lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  }
  static bool Continuation(std::uint8_t byte) { return byte >= 0x80 && byte <= 0xBF; }

  // A byte above 7Fh, after an Escape when `alt`.
  void HighByte(std::uint8_t byte, bool alt) {
    switch (set_) {
      case Set::kAscii:
        Function();  // Escape and it, or it alone: one ignored key
        return;
      case Set::kLatin1:
        Character(byte, alt);
        return;
      default:
        break;
    }
    const int length = Utf8Length(byte);
    if (length == 0) {
      // No character. The raw 8-bit SS3, DCS, SOS, CSI, OSC, PM and APC begin their sequences;
      // any other such byte is dropped.
      const bool introducer = byte == 0x8F || byte == 0x90 || byte == 0x98 || byte == 0x9B ||
                              byte == 0x9D || byte == 0x9E || byte == 0x9F;
      if (alt) {
        Function();
      } else if (introducer) {
        Introduced(static_cast<std::uint8_t>(byte - 0x40));
      }
      return;
    }
    char32_t value = byte & (0xFFu >> (length + 1));
    for (int i = 1; i < length; ++i) {
      if (AtEnd() || !Continuation(Peek())) {
        // Cut short, by the end or by a byte that is read again: no character.
        if (alt) {
          Function();
        }
        return;
      }
      value = (value << 6) | (Next() & 0x3Fu);
    }
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    const bool valid =
        value >= kLeast[length] && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
    if (valid) {
      Character(value, alt);
    } else if (alt) {
      Function();
    }
  }

  // A character with Alt, or one the screen's character set lacks, gives a function key; a C1
  // control introduces a sequence.
  void Character(char32_t character, bool alt) {
    if (!alt && character >= 0x80 && character <= 0x9F) {
      Introduced(static_cast<std::uint8_t>(character - 0x40));
      return;
    }
    const std::optional<std::uint8_t> code = alt ? std::nullopt : UnicodeToCp437(character);
    if (code) {
      Char(*code);
    } else {
      Function();
    }
  }

  // The keypad's keys in application mode, by the letter after SS3.
  static std::optional<std::uint8_t> KeypadKey(std::uint8_t letter) {
    static constexpr std::string_view kLetters = "pqrstuvwxyjklmnoXM";
    static constexpr std::string_view kKeys = "0123456789*+,-./=\r";
    const std::size_t at = kLetters.find(static_cast<char>(letter));
    if (at == std::string_view::npos) {
      return std::nullopt;
    }
    return kKeys[at] == '\r' ? kEnter : static_cast<std::uint8_t>(kKeys[at]);
  }

  // A control sequence's final byte with what came before it that ends a report or an answer.
  static bool Report(std::uint8_t marker, std::uint8_t intermediate, bool parameters,
                     std::uint8_t final) {
    if (intermediate == '$') {
      return final == 'y';  // a mode's state
    }
    if (intermediate == '&') {
      return final == 'w';  // the locator
    }
    if (intermediate != 0) {
      return false;
    }
    if (final == 'I' || final == 'O') {
      return !parameters;  // focus
    }
    if (final == 'M') {
      return marker == '<' || (marker == 0 && parameters);  // SGR and urxvt mice
    }
    if (final == 'm') {
      return marker == '<' || marker == '>';  // SGR mouse release, modified keys
    }
    if (final == 'c') {
      return marker == '?' || marker == '>';  // device attributes
    }
    if (final == 'u') {
      return marker == '?';  // keyboard protocol flags
    }
    if (final == 'R' || final == 'n' || final == 't' || final == 'x') {
      return parameters;
    }
    return false;
  }

  // The code `code` as the key that a keyboard protocol's sequence stands for, typed with the
  // modifier bits `modifiers` (1 Shift, 2 Alt, 4 Ctrl, 8 Super, 16 Hyper, 32 Meta, 64 Caps Lock);
  // `shifted`: what Shift makes of it, 0 when not said; `asTyped`: the code is the character
  // already shifted.
  void ProtocolCode(std::uint32_t code, std::uint32_t modifiers, std::uint32_t shifted,
                    bool asTyped) {
    const bool letter = std::isalpha(static_cast<int>(code)) != 0 && code < 0x80;
    const bool control = code < 0x20 || code == 0x7F;
    if ((modifiers & 0x3A) != 0) {  // Alt, Super, Hyper, Meta
      Function();
      return;
    }
    if ((modifiers & 4) != 0) {  // Ctrl
      if (letter || (code >= 0x40 && code <= 0x5F)) {
        Char(static_cast<std::uint8_t>(code % 32));
      } else {
        Function();
      }
      return;
    }
    if (!asTyped && !control) {
      const bool shift = (modifiers & 1) != 0;
      const bool capsLock = (modifiers & 64) != 0;
      if (shift && shifted != 0) {
        code = shifted;
      } else if (letter) {
        code = static_cast<std::uint32_t>(shift == capsLock ? std::tolower(static_cast<int>(code))
                                                            : std::toupper(static_cast<int>(code)));
      } else if (shift) {
        Function();
        return;
      }
    }
    static constexpr std::string_view kKeypad = "0123456789./*-+\r=,";
    if (code >= 57399 && code < 57399 + kKeypad.size()) {
      const char key = kKeypad[code - 57399];
      Char(key == '\r' ? kEnter : static_cast<std::uint8_t>(key));
    } else if (code == '\r' || code == '\n') {
      Char(kEnter);
    } else if (code < 0x80) {
      Char(static_cast<std::uint8_t>(code));
    } else {
      // C1 controls and surrogates are no characters; the rest, if code page 437 has them.
      const bool character = code >= 0xA0 && !(code >= 0xD800 && code < 0xE000);
      const std::optional<std::uint8_t> cp437 =
          character ? UnicodeToCp437(code) : std::optional<std::uint8_t>();
      if (cp437) {
        Char(*cp437);
      } else {
        Function();
      }
    }
  }

  // A key of the keyboard protocols, from the parameters' text of a control sequence ended by
  // `final`: the kitty keyboard protocol's CSI code[:shifted] [; modifiers[:event] [; text]] u,
  // xterm's modifyOtherKeys CSI 27 ; modifiers ; code ~, and any key let go (event 3), which is
  // none. False for any other sequence, one whose text is longer than a key's may be included.
  bool ProtocolKey(std::string_view text, std::uint8_t final) {
    if (text.size() > 48) {
      return false;
    }
    std::vector<std::vector<std::uint32_t>> fields;
    for (std::size_t begin = 0;;) {
      const std::size_t end = std::min(text.find(';', begin), text.size());
      std::vector<std::uint32_t>& field = fields.emplace_back();
      std::string_view piece = text.substr(begin, end - begin);
      for (;;) {
        const std::size_t colon = std::min(piece.find(':'), piece.size());
        std::uint64_t number = 0;
        for (const char digit : piece.substr(0, colon)) {
          if (digit < '0' || digit > '9') {
            return false;
          }
          number = number * 10 + static_cast<std::uint64_t>(digit - '0');
          if (number > 0x10FFFF) {
            return false;
          }
        }
        field.push_back(static_cast<std::uint32_t>(number));
        if (colon == piece.size()) {
          break;
        }
        piece.remove_prefix(colon + 1);
      }
      if (end == text.size()) {
        break;
      }
      begin = end + 1;
    }
    const auto at = [&](std::size_t f, std::size_t i) -> std::uint32_t {
      return f < fields.size() && i < fields[f].size() ? fields[f][i] : 0;
    };
    const std::uint32_t modifiers = at(1, 0) > 0 ? at(1, 0) - 1 : 0;
    if (at(1, 1) == 3) {
      return true;
    }
    if (final == '~' && fields.size() == 3 && fields[0].size() == 1 && at(0, 0) == 27) {
      ProtocolCode(at(2, 0), modifiers, 0, true);
      return true;
    }
    if (final != 'u' || at(0, 0) == 0) {
      return false;
    }
    if (at(2, 0) != 0) {
      for (const std::uint32_t character : fields[2]) {
        ProtocolCode(character, 0, 0, true);
      }
    } else {
      ProtocolCode(at(0, 0), modifiers, at(0, 1), false);
    }
    return true;
  }

  // CSI (or SS3) and what follows: parameters and intermediates, then one final byte.
  void Sequence(bool csi, bool keypad) {
    bool parameters = false;
    std::uint8_t marker = 0;
    std::uint8_t intermediate = 0;
    std::string text;  // the parameter and intermediate bytes
    for (;;) {
      if (EndsUnfinished()) {
        return;
      }
      const std::uint8_t byte = Next();
      if (csi && !parameters && byte == '[') {
        csi = false;  // the Linux console's F1 to F5
        keypad = false;
        continue;
      }
      if (keypad && !parameters) {
        if (const std::optional<std::uint8_t> key = KeypadKey(byte)) {
          Char(*key);
          return;
        }
      }
      if (byte >= 0x20 && byte <= 0x3F) {
        if (!parameters && byte >= '<') {
          marker = byte;
        } else if (byte <= 0x2F) {
          intermediate = byte;
        }
        parameters = true;
        text.push_back(static_cast<char>(byte));
        // rxvt's keys with Shift: a number and "$", which ends them.
        if (csi && byte == '$' && text.size() >= 2 && text.size() <= 48 &&
            text.find_first_not_of("0123456789") == text.size() - 1) {
          Function();
          return;
        }
        continue;
      }
      if (csi && !parameters && byte == 'M') {
        OldMouseReport();
        return;
      }
      if (csi && byte >= 0x40 && byte <= 0x7E && Report(marker, intermediate, parameters, byte)) {
        return;
      }
      if (csi && byte >= 0x40 && byte <= 0x7E && marker == 0 && intermediate == 0 &&
          ProtocolKey(text, byte)) {
        return;
      }
      Function();
      if (byte < 0x20 || byte > 0x7E) {
        Unread();  // a malformed sequence leaves the byte that ended it
      }
      return;
    }
  }

  // Three bytes of 20h or above; in UTF-8 each may be a character of several.
  void OldMouseReport() {
    int left = 3;
    int continuations = 0;
    while (left > 0 || continuations > 0) {
      if (EndsUnfinished()) {
        return;
      }
      const std::uint8_t byte = Next();
      if (continuations > 0 && Continuation(byte)) {
        --continuations;
        continue;
      }
      if (byte < 0x20 || left == 0) {
        Function();
        Unread();
        return;
      }
      --left;
      continuations = set_ == Set::kUtf8 ? std::max(Utf8Length(byte) - 1, 0) : 0;
    }
  }

  // An operating system command or another control string, up to BEL, Escape "\\" or 9Ch.
  void ControlString() {
    std::uint8_t previous = 0;
    for (;;) {
      if (EndsUnfinished()) {
        return;
      }
      const std::uint8_t byte = Next();
      if (byte == kBell) {
        return;
      }
      if (byte == kEscape) {
        if (EndsUnfinished()) {
          return;
        }
        if (Peek() == '\\') {
          ++at_;
        } else {
          // Not the terminator: the string was no answer, and the Escape begins what follows.
          Function();
          Unread();
        }
        return;
      }
      if (byte < 0x20) {
        Function();
        Unread();
        return;
      }
      // 9Ch is the 8-bit terminator, raw or as the UTF-8 of U+009C, but not as the last byte of
      // another character.
      if (byte == 0x9C && (previous < 0x80 || (set_ == Set::kUtf8 && previous == 0xC2))) {
        return;
      }
      previous = byte;
    }
  }

  Set set_;
  std::string bytes_;
  std::size_t at_ = 0;
  std::deque<Key> keys_;
};

// A small generator of piece sizes and pauses from one byte of the input.
class Choices {
 public:
  explicit Choices(std::uint8_t seed) : state_(seed * 2654435761u + 1) {}
  std::uint32_t Next() {
    state_ = state_ * 1103515245u + 12345u;
    return state_ >> 16;
  }

 private:
  std::uint32_t state_;
};

// The stream cut into pieces of 1 to 8 bytes, or of up to 64 for a seed of 128 or more; one
// piece for seed 0.
std::vector<std::string_view> Cut(std::string_view stream, std::uint8_t seed) {
  std::vector<std::string_view> pieces;
  Choices choices(seed);
  while (!stream.empty()) {
    std::size_t size = stream.size();
    if (seed != 0) {
      size = std::min<std::size_t>(size, 1 + choices.Next() % (seed < 128 ? 8 : 64));
    }
    pieces.push_back(stream.substr(0, size));
    stream.remove_prefix(size);
  }
  return pieces;
}

// The pause before each piece, around the two times the decoder waits for.
std::vector<int> Pauses(std::size_t count, std::uint8_t seed) {
  static constexpr int kTimes[] = {0,
                                   1,
                                   kEscapeTimeoutMs - 1,
                                   kEscapeTimeoutMs,
                                   kEscapeTimeoutMs + 1,
                                   kCharacterTimeoutMs - 1,
                                   kCharacterTimeoutMs,
                                   kCharacterTimeoutMs + 1,
                                   60000};
  std::vector<int> pauses(count, 0);
  Choices choices(seed);
  for (int& pause : pauses) {
    // Seed 0: no pause at all; otherwise mostly none, as bytes come from a terminal.
    const std::uint32_t pick = seed == 0 ? 0 : choices.Next() % (2 * std::size(kTimes));
    pause = pick < std::size(kTimes) ? kTimes[pick] : 0;
  }
  return pauses;
}

std::deque<Key> DecodeInPieces(const Charset& charset,
                               const std::vector<std::string_view>& pieces) {
  KeyDecoder decoder(charset);
  std::deque<Key> keys;
  for (const std::string_view piece : pieces) {
    decoder.Feed(piece, keys);
  }
  decoder.Settle(keys);
  Check(!decoder.Holding(), "the decoder holds bytes after a settle");
  return keys;
}

// A terminal whose reads return the pieces, each after its pause, on a clock of its own; then
// its end.
class FakePort : public TerminalPort {
 public:
  FakePort(const std::vector<std::string_view>& pieces, const std::vector<int>& pauses) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      script_.push_back({std::string(pieces[i]), pauses[i]});
    }
  }

  bool Write(std::string_view) override { return true; }
  ReadResult Read(std::string& bytes, int timeoutMs, std::int64_t& arrivedMs) override {
    if (script_.empty()) {
      return ReadResult::kEnd;
    }
    Piece& next = script_.front();
    if (timeoutMs >= 0 && timeoutMs < next.afterMs) {
      next.afterMs -= timeoutMs;
      now_ += timeoutMs;
      return ReadResult::kTimeout;
    }
    now_ += next.afterMs;
    bytes += next.bytes;
    arrivedMs = now_;
    script_.pop_front();
    return ReadResult::kBytes;
  }
  TerminalSize Size() override { return {80, 25}; }
  TerminalEvents TakeEvents() override { return std::exchange(events_, {}); }
  void Suspend() override {
    ++suspends;
    events_.resumed = true;
  }
  std::int64_t NowMs() override { return now_; }
  std::string FailureText() const override { return {}; }

  int suspends = 0;

 private:
  struct Piece {
    std::string bytes;
    int afterMs;
  };
  std::deque<Piece> script_;
  TerminalEvents events_;
  std::int64_t now_ = 1000;
};

void CheckTerminalKeys(const Charset& charset, const std::vector<std::string_view>& pieces,
                       const std::vector<int>& pauses) {
  // What the decoder gives when it is settled after each pause longer than it waits.
  KeyDecoder decoder(charset);
  std::deque<Key> decoded;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (decoder.Holding() && pauses[i] > decoder.HoldTimeoutMs()) {
      decoder.Settle(decoded);
    }
    decoder.Feed(pieces[i], decoded);
  }
  decoder.Settle(decoded);
  std::vector<Key> expected;
  int suspendKeys = 0;
  for (const Key& key : decoded) {
    if (key == Key::Char(kCtrlZ)) {
      ++suspendKeys;
    } else {
      expected.push_back(key);
    }
  }

  FakePort port(pieces, pauses);
  TerminalOutput output(port, charset);
  TerminalKeys keys(port, charset, output);
  std::vector<Key> got;
  while (const std::optional<Key> key = keys.ReadKey()) {
    got.push_back(*key);
    Check(got.size() <= decoded.size(), "the terminal gives more keys than were decoded");
  }
  Check(!keys.Failed(), "the terminal's keys failed");
  Check(got == expected, "the terminal's keys differ from the decoder's, settled at the pauses");
  Check(port.suspends == suspendKeys, "not every suspend key suspended the terminal");
}

}  // namespace
}  // namespace console

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace console;
  if (size < 3) {
    return 0;
  }
  const Set set = SetOf(data[0]);
  const Charset& charset = CharsetOf(set);
  const std::uint8_t cutSeed = data[1];
  const std::uint8_t pauseSeed = data[2];
  const std::string_view stream(reinterpret_cast<const char*>(data + 3), size - 3);

  const std::deque<Key> whole = DecodeInPieces(charset, {stream});
  if (set == Set::kUtf8 || set == Set::kAscii || set == Set::kLatin1) {
    Check(whole == KeyModel(stream, set).keys(), "the keys differ from the model of the keys");
  }
  const std::vector<std::string_view> pieces = Cut(stream, cutSeed);
  Check(DecodeInPieces(charset, pieces) == whole, "the keys depend on where the stream is cut");
  std::vector<std::string_view> bytewise;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    bytewise.push_back(stream.substr(i, 1));
  }
  Check(DecodeInPieces(charset, bytewise) == whole, "the keys differ when read a byte at a time");

  CheckTerminalKeys(charset, pieces, Pauses(pieces.size(), pauseSeed));
  return 0;
}
