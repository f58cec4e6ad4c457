// A key source that plays a script. The script is a list of bursts: a burst arrives only when
// the program waits for a key with everything before it consumed, so keys in one burst are
// "typed ahead" and keys in the next burst are typed later, while the program waits.
#pragma once

#include <deque>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "console/key_source.h"

namespace console {

// The keys of a text, one per byte; "\n" stands for Enter.
std::vector<Key> KeysOf(std::string_view text);

class ScriptedKeys : public KeySource {
 public:
  ScriptedKeys() = default;
  explicit ScriptedKeys(std::vector<std::vector<Key>> bursts);
  // One burst per text.
  ScriptedKeys(std::initializer_list<std::string_view> bursts);

  // Keys that arrive now, while the program is busy, ahead of the rest of the script.
  void TypeNow(std::string_view text);

  // After the script ends, reading fails instead of ending.
  void FailAtEnd() { failAtEnd_ = true; }

  bool Failed() const override { return failed_; }
  std::string FailureText() const override { return failed_ ? "scripted failure" : ""; }

  // How many times the program blocked waiting for keys.
  int waits() const { return waits_; }
  // True when every key of the script has been consumed.
  bool AllConsumed() const;

 private:
  // The next burst arrives when the program waits with nothing pending.
  bool Fill(bool block) override;

  std::deque<std::vector<Key>> bursts_;
  bool failAtEnd_ = false;
  bool failed_ = false;
  int waits_ = 0;
};

}  // namespace console
