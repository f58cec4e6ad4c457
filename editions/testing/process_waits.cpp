/*
 * Lets a test act while another process is blocked: WaitsForASocket reads from /proc which system
 * call the process is in and has IsSocket look at the descriptors involved. WaitFor repeats a
 * condition such as this until it holds or time runs out. Process details that cannot be read
 * count as not waiting.
 */
#include "editions/testing/process_waits.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace editions::testing {
namespace {

bool IsSocket(pid_t pid, long fd) {
  char target[64] = {};
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  // readlink adds no terminating zero; the zeroed array, with one byte held back, provides it.
  return ::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
         std::string(target).starts_with("socket:");
}

}  // namespace

bool WaitsForASocket(pid_t pid) {
  // The system call it is in: its number, then its arguments, in hexadecimal.
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  std::string first;
  std::string second;
  // A process that is not blocked shows the word "running" here, so reading a number fails.
  if (!(in >> number >> first >> second)) {
    return false;
  }
  const auto value = [](const std::string& text) {
    return std::strtoull(text.c_str(), nullptr, 16);
  };
  if (number == SYS_recvfrom) {
    return IsSocket(pid, static_cast<long>(value(first)));
  }
  if (number != SYS_poll && number != SYS_ppoll) {
    return false;
  }
  // The array of descriptors it polls, read from its memory.
  const std::uint64_t count = value(second);
  // The count comes from another process, so it is bounded before it sizes the vector.
  if (count == 0 || count > 64) {
    return false;
  }
  std::vector<pollfd> fds(count);
  const int memory =
      ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (memory < 0) {
    return false;
  }
  const auto size = static_cast<ssize_t>(count * sizeof(pollfd));
  // In the mem file an offset is an address of that process; a partial read would leave entries
  // unfilled.
  const bool read = ::pread(memory, fds.data(), static_cast<std::size_t>(size),
                            static_cast<off_t>(value(first))) == size;
  ::close(memory);
  if (!read) {
    return false;
  }
  for (const pollfd& entry : fds) {
    // poll() ignores negative descriptors, so they are passed over.
    if (entry.fd >= 0 && IsSocket(pid, entry.fd)) {
      return true;
    }
  }
  return false;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // Checked after the condition, which is therefore asked at least once even with a limit of
    // zero.
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace editions::testing
