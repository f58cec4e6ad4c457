// Where keystrokes come from: a real terminal, standard input, or a scripted test.
#pragma once

#include <cstddef>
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
inline constexpr std::uint8_t kCtrlZ = 0x1A;  // the suspend key on a terminal
inline constexpr std::uint8_t kEscape = 0x1B;
inline constexpr std::uint8_t kDelete = 0x7F;  // what most terminals send for Backspace

// A source of keys: the keys read from the device wait in a queue until the program takes
// them. Each source implements Fill(), which reads what the device has; the queue, the waits
// and the break rule are the same for all of them. A break (Ctrl-C typed, or an interrupt sent
// from outside) discards the keys typed with it, as the break ends the program.
class KeySource {
 public:
  virtual ~KeySource() = default;

  // True when a key is pending. Does not block and leaves the key pending.
  bool KeyPending();

  // Blocks until a key is pending (true) or input has ended (false). Leaves the key pending.
  bool WaitForKey();

  // Removes and returns the next key, blocking until there is one; nothing at end of input,
  // when reading failed (Failed() tells which) or when a break interrupted the wait.
  std::optional<Key> ReadKey();

  // True once reading the keyboard has failed; FailureText() says why.
  virtual bool Failed() const { return false; }
  virtual std::string FailureText() const { return {}; }

  // True when a break is pending that TakeBreak would take (for a source whose typed break acts
  // at once). Does not look at the device.
  bool BreakPending() const {
    return interrupted_ || (typedBreak_ == TypedBreak::kAtOnce && pendingBreaks_ > 0);
  }

  // True when the break key has been pressed and not yet acted on: the pending keys are
  // discarded, as the break ends the program. Does not block; takes constant time however
  // many keys are pending. Every console operation asks, so the usual answer is kept short.
  bool TakeBreak() {
    LookForBreak();
    if (!interrupted_ && (typedBreak_ == TypedBreak::kInTurn || pendingBreaks_ == 0)) {
      return false;
    }
    Discard();
    return true;
  }

 protected:
  // What a Ctrl-C among the pending keys means: a break at once (at the next console
  // operation, however many keys are ahead of it), or a key like the others, which line input
  // acts on when it reaches it.
  enum class TypedBreak : std::uint8_t { kAtOnce, kInTurn };

  explicit KeySource(TypedBreak typedBreak = TypedBreak::kAtOnce) : typedBreak_(typedBreak) {}
  KeySource(const KeySource&) = default;
  KeySource& operator=(const KeySource&) = default;
  KeySource(KeySource&&) = default;
  KeySource& operator=(KeySource&&) = default;

  // Reads what the device has, waiting for it when `block`, and queues the keys it makes with
  // Queue(). Returns false when waiting longer brings nothing: input has ended or failed, or a
  // break came from outside (Interrupt()).
  virtual bool Fill(bool block) = 0;

  // Looks, without blocking, for a break typed or sent while the program is busy; TakeBreak
  // calls it first. Nothing by default, for a source whose keys arrive only while it waits.
  virtual void LookForBreak() {}

  void Queue(Key key);
  // A break sent from outside (an interrupt signal): the next TakeBreak takes it, and no wait
  // goes on past it.
  void Interrupt() { interrupted_ = true; }
  bool Interrupted() const { return interrupted_; }
  bool KeyQueued() const { return !pending_.empty(); }

 private:
  // Drops the pending keys and the break with them.
  void Discard();

  std::deque<Key> pending_;
  std::size_t pendingBreaks_ = 0;  // Ctrl-C keys in pending_
  bool interrupted_ = false;
  TypedBreak typedBreak_;
};

}  // namespace console
