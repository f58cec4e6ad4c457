// What another process is blocked in, from /proc: for tests that must act while a program waits
// for the record manager's answer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace editions::testing {

// True while process `pid` waits for a socket: blocked in a receive on one, or in poll() with
// one among the descriptors it polls.
bool WaitsForASocket(pid_t pid);

// Looks every millisecond until `condition` holds (true) or `limit` has passed (false).
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace editions::testing
