// What a wait for another process (a child program, the record manager's daemon) watches besides
// what it waits for: the events that end the program. The console in use provides it (the
// terminal's keys and the signals that end the program); a wait polls its descriptors along with
// its own and gives up once the program is ending, so that nobody else's silence holds the
// program's end.
#pragma once

#include <poll.h>

#include <chrono>
#include <optional>
#include <span>
#include <vector>

namespace dossupport {

using WaitClock = std::chrono::steady_clock;

// After a hang-up the program still takes its quit path (closing its file); every wait of that
// path ends this long after the hang-up at the latest.
inline constexpr std::chrono::milliseconds kWindingUpLimit{400};

class Interruption {
 public:
  virtual ~Interruption() = default;
  // Appends the descriptors to poll for input beside a wait's own. `keys`: whether the
  // terminal's keys may be read meanwhile (not while a child program has the terminal).
  virtual void Watch(std::vector<pollfd>& fds, bool keys) = 0;
  // Takes in what the watched descriptors hold (typed keys are kept for the program) and returns
  // the time by which every wait must have ended: none while the program runs on; a time already
  // passed once it is ending without its quit path (a break, SIGTERM); kWindingUpLimit after a
  // hang-up.
  virtual std::optional<WaitClock::time_point> Limit(bool keys) = 0;
};

// The interruption every wait of the process watches; none until a console sets one.
Interruption* CurrentInterruption();

// Makes `interruption` the current one for the guard's lifetime.
class ScopedInterruption {
 public:
  explicit ScopedInterruption(Interruption& interruption);
  ~ScopedInterruption();
  ScopedInterruption(const ScopedInterruption&) = delete;
  ScopedInterruption& operator=(const ScopedInterruption&) = delete;

 private:
  Interruption* previous_;
};

enum class WaitResult {
  kReady,     // one of the descriptors waited for is ready (its revents say how)
  kTimedOut,  // the deadline passed
  kEnding,    // the program is ending: the wait gives up
};

// Waits until one of `fds` is ready, `deadline` passes (WaitClock::time_point::max(): never) or
// the current interruption's limit does. `keys` as for Interruption::Watch. Never spins: it
// blocks in poll() on everything at once.
WaitResult WaitFor(std::span<pollfd> fds, WaitClock::time_point deadline, bool keys);

// True when the program is ending now (the current interruption's limit has passed).
bool ProgramEnding(bool keys);

}  // namespace dossupport
