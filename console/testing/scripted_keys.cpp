#include "console/testing/scripted_keys.h"

#include <algorithm>

namespace console {

std::vector<Key> KeysOf(std::string_view text) {
  std::vector<Key> keys;
  for (const char c : text) {
    keys.push_back(Key::Char(c == '\n' ? kEnter : static_cast<std::uint8_t>(c)));
  }
  return keys;
}

ScriptedKeys::ScriptedKeys(std::vector<std::vector<Key>> bursts)
    : bursts_(bursts.begin(), bursts.end()) {}

ScriptedKeys::ScriptedKeys(std::initializer_list<std::string_view> bursts) {
  for (const std::string_view burst : bursts)
    bursts_.push_back(KeysOf(burst));
}

bool ScriptedKeys::Arrive() {
  ++waits_;
  while (arrived_.empty() && !bursts_.empty()) {
    arrived_.assign(bursts_.front().begin(), bursts_.front().end());
    bursts_.pop_front();
  }
  if (arrived_.empty() && failAtEnd_)
    failed_ = true;
  return !arrived_.empty();
}

void ScriptedKeys::TypeNow(std::string_view text) {
  for (const Key& key : KeysOf(text))
    arrived_.push_back(key);
}

bool ScriptedKeys::WaitForKey() {
  return !arrived_.empty() || Arrive();
}

std::optional<Key> ScriptedKeys::ReadKey() {
  if (!WaitForKey())
    return std::nullopt;
  const Key key = arrived_.front();
  arrived_.pop_front();
  return key;
}

bool ScriptedKeys::TakeBreak() {
  return TakeBreakFrom(arrived_);
}

std::size_t ScriptedKeys::unread() const {
  std::size_t count = arrived_.size();
  for (const auto& burst : bursts_)
    count += burst.size();
  return count;
}

}  // namespace console
