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

// Processors to spare for spinning, as this process sees them: the processors it may run on
// that were idle over the last tenth of a second or so (from the system's counts), plus the
// time its own spins took meanwhile (which would be idle but for them). Sampled at
// most every 100 ms for the whole process; the first answer, before there are two samples,
// is every processor it may run on.
double ProcessorsToSpare();

// Counts a thread that starts to spin: true when fewer threads of the process spin now than
// processors are to spare, so that the spin takes no processor another thread is waiting for;
// false (nothing counted) otherwise. `EndSpin` uncounts it and adds the time it spun.
bool BeginSpin();
void EndSpin(std::chrono::steady_clock::duration spun);

// Tries `attempt` (true once what is waited for has come) again and again, for at most
// `bound` and never once `deadline` has passed, pausing the processor between tries, when a
// processor is to spare for it (BeginSpin); true when `attempt` succeeded, false when the time
// ran out or no processor was to spare (the caller then sleeps in its own wait). So a spin gives
// way when more threads wait than processors are idle: on a busy machine, or one of few
// processors, the wait sleeps at once.
template <class Attempt>
bool SpinFor(std::chrono::steady_clock::duration bound,
             std::chrono::steady_clock::time_point deadline, Attempt&& attempt) {
  if (!BeginSpin()) {
    return false;
  }
  const auto from = std::chrono::steady_clock::now();
  const auto end = std::min(from + bound, deadline);
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < end) {
    done = attempt();
    if (!done) {
      PauseProcessor();
    }
  }
  EndSpin(std::chrono::steady_clock::now() - from);
  return done;
}

}  // namespace dossupport
