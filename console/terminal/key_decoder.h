// Turns the bytes a terminal sends into keys. Characters of the terminal's character set
// become their code page 437 bytes. The keypad's application sequences (SS3 and a letter, sent
// in the keypad mode that a program may have left) are its digits, operators and Enter. Every
// other escape sequence is taken whole: one of a key (arrow, function and Alt keys: Escape and
// any key, a control key or a character of the set included) becomes one function key; what the
// terminal sends of itself or answers a program (focus events, mouse reports, the cursor's
// position, device attributes, operating system commands and the other control strings) is no
// key at all. Their 8-bit forms likewise. A lone Escape is told from the start of a sequence
// only when no further byte follows within a short time, which the caller measures and reports
// by Settle(). CR, LF and CR LF are each one Enter. Every other byte below 80h, Ctrl-C and
// Backspace included, is the key of that code.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/key_source.h"
#include "console/terminal/cp437.h"
#include "console/terminal/line_ends.h"

namespace console {

// How long a terminal may take between the bytes of one escape sequence, and so how long a
// lone Escape waits before it acts. A quarter of a second: over a slow or congested link (a
// mobile or satellite connection, a serial line) the bytes of one key can come well over 50 ms
// apart, and an arrow key cut in two would clear the line and type its tail; a quarter second
// outlasts such gaps and still has Escape clear the line before the person looks for it. (vim
// waits 100 ms, which a slow link outlasts; tmux waited 500 ms, which people found slow.) The
// price: a key typed within that time after Escape makes an Alt key with it, which is ignored.
inline constexpr int kEscapeTimeoutMs = 250;
// How long the rest of a character that has begun may take: no key begins with the further
// bytes of a character, so they are waited for as long as a slow line may need.
inline constexpr int kCharacterTimeoutMs = 1000;

class KeyDecoder {
 public:
  explicit KeyDecoder(Charset charset, int escapeTimeoutMs = kEscapeTimeoutMs)
      : charset_(std::move(charset)), escapeTimeoutMs_(escapeTimeoutMs) {}

  // The escape sequences the terminal's description says its keys send: each is taken whole,
  // also one whose last byte the grammar of control sequences would read on past (rxvt-unicode's
  // ESC [ 8 $ for Shift-End), and so swallow the key typed next.
  void DeclareKeys(const std::vector<std::string>& keys);

  // Appends to `keys` the keys that `bytes` complete.
  void Feed(std::string_view bytes, std::deque<Key>& keys);

  // No further byte came in time: what is held is decided. A lone Escape is the Escape key, an
  // unfinished sequence is a function key, an unfinished character is dropped.
  void Settle(std::deque<Key>& keys);

  // True while bytes are held that a further byte or Settle() must decide.
  bool Holding() const { return state_ != State::kGround; }

  // How long after the last byte the caller waits for the next before calling Settle().
  int HoldTimeoutMs() const;

 private:
  enum class State : std::uint8_t {
    kGround,
    kAfterEscape,
    kCsi,
    kSs3,
    kMouse,         // the three bytes of an old mouse report
    kString,        // an operating system command or another control string
    kStringEscape,  // an Escape within it, which may begin its terminator
    kUtf8,          // a UTF-8 character begun
    kMultibyte,     // a character of a converted set begun
  };

  void Take(std::uint8_t byte, std::deque<Key>& keys);
  void TakeGround(std::uint8_t byte, std::deque<Key>& keys);
  void TakeAfterEscape(std::uint8_t byte, std::deque<Key>& keys);
  void TakeSequence(std::uint8_t byte, std::deque<Key>& keys);
  void TakeMouse(std::uint8_t byte, std::deque<Key>& keys);
  void TakeString(std::uint8_t byte, std::deque<Key>& keys);
  void TakeUtf8(std::uint8_t byte, std::deque<Key>& keys);
  void StartCharacter(std::uint8_t byte, std::deque<Key>& keys);
  void DecodeMultibyte(std::deque<Key>& keys);
  // The end of a character that began no sequence; nothing when `valid` is false.
  void EndCharacter(bool valid, char32_t character, std::deque<Key>& keys);
  // An 8-bit control code: the same as Escape and the byte 40h below it.
  void TakeC1(std::uint8_t code, std::deque<Key>& keys);
  // The end, at `final`, of a sequence that the keyboard protocols send a key in (the kitty
  // keyboard protocol's CSI ... u, xterm's modifyOtherKeys CSI 27 ; ... ~), or of any key that
  // is let go: its key, or none. False for a sequence of neither form.
  bool EndKeyWithParameters(std::uint8_t final, std::deque<Key>& keys);
  // True when the control sequence so far is rxvt's form of a key with Shift: CSI, a number,
  // "$".
  bool RxvtShiftedKey() const;
  // The end of a sequence of a key: one function key.
  void EndSequence(std::deque<Key>& keys);
  // The end of a terminal's report or answer: no key at all.
  void EndReport();

  Charset charset_;
  int escapeTimeoutMs_;
  State state_ = State::kGround;
  LineEndFolder lineEnds_;
  bool alt_ = false;  // the character being read came after an Escape
  bool sequenceHasParameters_ = false;
  std::uint8_t sequencePrefix_ = 0;        // the private marker that begins its parameters
  std::uint8_t sequenceIntermediate_ = 0;  // its last intermediate byte
  bool fromKeypad_ = false;                // the SS3 sequence may be a key of the keypad
  // The sequence so far (Escape, its introducer, its parameter and intermediate bytes), as far
  // as a key's may go; the rest only marks it cut (such a sequence is no key the decoder knows).
  static constexpr std::size_t kSequenceKept = 50;
  std::string sequence_;
  bool sequenceCut_ = false;
  // The declared keys (DeclareKeys) that end on a byte after which the grammar would go on.
  std::vector<std::string> declaredEndings_;
  int mouseBytes_ = 0;               // bytes of the mouse report still to come
  int mouseContinuations_ = 0;       // further bytes of a UTF-8 coordinate
  std::uint8_t stringPrevious_ = 0;  // the byte before in the control string
  int utf8Missing_ = 0;              // continuation bytes still to come
  int utf8Length_ = 0;
  char32_t utf8Value_ = 0;
  std::string multibyte_;  // the bytes of a converted character so far
};

// A key decoder that knows when it was last fed, for a key source reading a terminal: how long
// a read may wait before what the decoder holds must be decided, and deciding it then.
class TimedKeyDecoder {
 public:
  explicit TimedKeyDecoder(Charset charset, int escapeTimeoutMs = kEscapeTimeoutMs)
      : decoder_(std::move(charset), escapeTimeoutMs) {}

  void DeclareKeys(const std::vector<std::string>& keys) { decoder_.DeclareKeys(keys); }

  // Appends to `keys` the keys that `bytes`, which arrived at `nowMs`, complete. What is held
  // is decided first when they came later than it may wait, so that keys read some time after
  // they arrived (while the program waited for something else) are taken as they were typed.
  void Feed(std::string_view bytes, std::int64_t nowMs, std::deque<Key>& keys);
  // Decides what is held once no further byte has come in its time; true when it did.
  bool SettleWhenDue(std::int64_t nowMs, std::deque<Key>& keys);
  // Decides what is held at once (input has ended).
  void Settle(std::deque<Key>& keys) { decoder_.Settle(keys); }
  // How long a read at `nowMs` may wait: `timeoutMs` (-1: without limit), but no longer than
  // until what is held is due to be decided.
  int ReadTimeoutMs(std::int64_t nowMs, int timeoutMs) const;

 private:
  KeyDecoder decoder_;
  std::int64_t heldSince_ = 0;  // when the decoder began to hold what it holds
};

}  // namespace console
