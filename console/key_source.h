// Where keystrokes come from: a real terminal, standard input, or a scripted test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace console {

enum class KeyKind : std::uint8_t {
  kCharacter,  // a code page 437 byte, control codes included
  kFunction,   // a function, arrow or other extended key: line input ignores it
};

struct Key {
  KeyKind kind = KeyKind::kCharacter;
  std::uint8_t code = 0;

  static constexpr Key Char(std::uint8_t c) { return {KeyKind::kCharacter, c}; }
  static constexpr Key Function() { return {KeyKind::kFunction, 0}; }
  bool operator==(const Key&) const = default;
};

// Control characters that line input gives a meaning to.
inline constexpr std::uint8_t kCtrlA = 0x01;
inline constexpr std::uint8_t kCtrlC = 0x03;  // the break key
inline constexpr std::uint8_t kCtrlD = 0x04;
inline constexpr std::uint8_t kCtrlF = 0x06;
inline constexpr std::uint8_t kBackspace = 0x08;
inline constexpr std::uint8_t kEnter = 0x0D;
inline constexpr std::uint8_t kCtrlS = 0x13;
inline constexpr std::uint8_t kEscape = 0x1B;
inline constexpr std::uint8_t kDelete = 0x7F;  // what most terminals send for Backspace

// The break rule shared by the key sources: a break has been pressed when `signalled` (an
// interrupt from outside) or when Ctrl-C is among the `pending` keys. Keys typed with it are
// then discarded, as the break ends the program. Returns whether a break was taken.
inline bool TakeBreakFrom(std::deque<Key>& pending, bool signalled = false) {
  if (!signalled && std::find(pending.begin(), pending.end(), Key::Char(kCtrlC)) == pending.end())
    return false;
  pending.clear();
  return true;
}

class KeySource {
 public:
  virtual ~KeySource() = default;

  // True when a key is pending. Does not block and leaves the key pending.
  virtual bool KeyPending() = 0;

  // Blocks until a key is pending (true) or input has ended (false). Leaves the key pending.
  virtual bool WaitForKey() = 0;

  // Removes and returns the next key, blocking until there is one; nothing at end of input
  // or when reading failed (Failed() tells which).
  virtual std::optional<Key> ReadKey() = 0;

  // True once reading the keyboard has failed; FailureText() says why.
  virtual bool Failed() const { return false; }
  virtual std::string FailureText() const { return {}; }

  // True when the break key has been pressed and not yet acted on: keys typed ahead of it are
  // discarded, as the break ends the program. Does not block.
  virtual bool TakeBreak() = 0;
};

}  // namespace console
