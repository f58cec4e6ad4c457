/*
 * Feeds scripted keys into the queue of the key source base. Bursts wait in a deque and move to
 * that queue from the front, one blocking wait at a time, while TypeNow bypasses the deque. The
 * end of the script shows as a wait that leaves the queue empty.
 */
#include "console/testing/scripted_keys.h"

#include <algorithm>

namespace console {

std::vector<Key> KeysOf(std::string_view text) {
  std::vector<Key> keys;
  for (const char c : text) {
    // The cast keeps bytes from 0x80 up at 128 to 255 where char is signed.
    keys.push_back(Key::Char(c == '\n' ? kEnter : static_cast<std::uint8_t>(c)));
  }
  return keys;
}

ScriptedKeys::ScriptedKeys(std::vector<std::vector<Key>> bursts)
    : bursts_(bursts.begin(), bursts.end()) {}

ScriptedKeys::ScriptedKeys(std::initializer_list<std::string_view> bursts) {
  for (const std::string_view burst : bursts) {
    bursts_.push_back(KeysOf(burst));
  }
}

bool ScriptedKeys::Fill(bool block) {
  // A mere poll neither releases a burst nor counts as a wait.
  if (!block) {
    return false;
  }
  ++waits_;
  // Empty bursts are passed over within one wait: with "" and then "a", a single call drops the
  // first and queues the "a".
  while (!KeyQueued() && !bursts_.empty()) {
    for (const Key& key : bursts_.front()) {
      Queue(key);
    }
    bursts_.pop_front();
  }
  if (!KeyQueued() && failAtEnd_) {
    failed_ = true;
  }
  return KeyQueued();
}

void ScriptedKeys::TypeNow(std::string_view text) {
  for (const Key& key : KeysOf(text)) {
    Queue(key);
  }
}

// Empty bursts still in the deque hold no key, so they don't count as left over.
bool ScriptedKeys::AllConsumed() const {
  return !KeyQueued() && std::all_of(bursts_.begin(), bursts_.end(),
                                     [](const std::vector<Key>& burst) { return burst.empty(); });
}

}  // namespace console
