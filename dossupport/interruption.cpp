#include "dossupport/interruption.h"

#include <algorithm>
#include <cerrno>
#include <climits>

namespace dossupport {
namespace {

Interruption* current = nullptr;

// The poll timeout until `until`: -1 for never, else at least 0 milliseconds, rounded up so
// that the wait does not come back just before it.
int TimeoutUntil(WaitClock::time_point until) {
  if (until == WaitClock::time_point::max()) {
    return -1;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - WaitClock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

}  // namespace

Interruption* CurrentInterruption() {
  return current;
}

ScopedInterruption::ScopedInterruption(Interruption& interruption) : previous_(current) {
  current = &interruption;
}

ScopedInterruption::~ScopedInterruption() {
  current = previous_;
}

WaitResult WaitFor(std::span<pollfd> fds, WaitClock::time_point deadline, bool keys) {
  std::vector<pollfd> all;
  for (;;) {
    WaitClock::time_point until = deadline;
    bool ending = false;
    all.assign(fds.begin(), fds.end());
    if (current != nullptr) {
      if (const std::optional<WaitClock::time_point> limit = current->Limit(keys);
          limit && *limit <= until) {
        until = *limit;
        ending = true;
      }
      current->Watch(all, keys);
    }
    const int ready = ::poll(all.data(), all.size(), TimeoutUntil(until));
    if (ready < 0 && errno != EINTR) {
      return WaitResult::kTimedOut;  // no wait to be had: as if none had come in time
    }
    bool own = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      fds[i].revents = ready > 0 ? all[i].revents : short{0};
      own = own || fds[i].revents != 0;
    }
    // What was waited for counts even when the program is ending: it needs no more waiting.
    if (own) {
      return WaitResult::kReady;
    }
    if (WaitClock::now() >= until) {
      return ending ? WaitResult::kEnding : WaitResult::kTimedOut;
    }
    // A signal or the interruption's descriptors: its limit is asked again.
  }
}

bool ProgramEnding(bool keys) {
  return WaitFor({}, WaitClock::now(), keys) == WaitResult::kEnding;
}

}  // namespace dossupport
