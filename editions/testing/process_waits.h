// What another process is blocked in, from /proc: for tests that must act while a program waits
// for the record manager's answer.
#pragma once

#include <sys/types.h>

namespace editions::testing {

// True while process `pid` waits for a socket: blocked in a receive on one, or in poll() with
// one among the descriptors it polls.
bool WaitsForASocket(pid_t pid);

}  // namespace editions::testing
