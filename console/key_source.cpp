/*
 * Keeps the key queue that Queue() fills and ReadKey() empties, and counts the Ctrl-C keys in it
 * so that TakeBreak() need not search.
 */
#include "console/key_source.h"

namespace console {

void KeySource::Queue(Key key) {
  if (key == Key::Char(kCtrlC)) {
    ++pendingBreaks_;
  }
  pending_.push_back(key);
}

bool KeySource::KeyPending() {
  if (pending_.empty()) {
    Fill(false);
  }
  return !pending_.empty();
}

bool KeySource::WaitForKey() {
  // Fill() can succeed without queuing a key, hence the loop; an interrupt not yet taken stops it
  // before another read.
  while (pending_.empty() && !interrupted_ && Fill(true)) {
  }
  return !pending_.empty();
}

std::optional<Key> KeySource::ReadKey() {
  if (!WaitForKey()) {
    return std::nullopt;
  }
  const Key key = pending_.front();
  pending_.pop_front();
  if (key == Key::Char(kCtrlC)) {
    --pendingBreaks_;
  }
  return key;
}

void KeySource::Discard() {
  pending_.clear();
  pendingBreaks_ = 0;
  interrupted_ = false;
}

}  // namespace console
