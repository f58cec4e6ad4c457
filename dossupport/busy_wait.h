// A short busy wait, for a wait whose end is expected within microseconds: going to sleep
// would cost a wake-up of its own, which on a machine of many processors takes longer than
// the wait itself.
#pragma once

#include <algorithm>
#include <chrono>

namespace dossupport {

// The processor's hint that the thread is spinning (it lets a sibling hyperthread run).
inline void PauseProcessor() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How long a wait for an answer expected within tens of microseconds (a lookup's, from the
// daemon or from the database server) tries before it sleeps: a program that slept for it must
// be woken, which on a machine of many processors costs more than the answer took. The price is
// a processor busy for up to this long per call, each time an answer is slower (a viewer makes
// a call per symbol typed).
inline constexpr auto kAnswerSpin = std::chrono::microseconds(250);

// Tries `attempt` (true once what is waited for has come) again and again, for at most
// `bound` and never once `deadline` has passed, pausing the processor between tries. True when
// `attempt` succeeded; false once the time ran out (the caller then sleeps in its own wait).
template <class Attempt>
bool SpinFor(std::chrono::steady_clock::duration bound,
             std::chrono::steady_clock::time_point deadline, Attempt&& attempt) {
  const auto end = std::min(std::chrono::steady_clock::now() + bound, deadline);
  while (std::chrono::steady_clock::now() < end) {
    if (attempt()) {
      return true;
    }
    PauseProcessor();
  }
  return false;
}

}  // namespace dossupport
