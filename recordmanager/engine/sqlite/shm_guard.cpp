#include "recordmanager/engine/sqlite/shm_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace recordmanager {

namespace {

std::atomic<std::uint64_t> faults{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "counted in a signal handler");
thread_local volatile sig_atomic_t threadFaulted = 0;

// Parses a hexadecimal number at `text`, moving past it.
std::uintptr_t Hex(const char*& text, const char* end) {
  std::uintptr_t value = 0;
  for (; text < end; ++text) {
    const char c = *text;
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) {
      break;
    }
    value = value << 4 | static_cast<std::uintptr_t>(digit);
  }
  return value;
}

bool EndsWith(const char* begin, const char* end, const char* suffix) {
  const std::size_t length = std::strlen(suffix);
  return static_cast<std::size_t>(end - begin) >= length &&
         std::memcmp(end - length, suffix, length) == 0;
}

// The mapping of a `-shm` file (or of one since removed) that holds `address`, from the
// process's own map, read with nothing but system calls (this runs in a signal handler). False
// when `address` lies in no such mapping.
bool FindIndexMapping(std::uintptr_t address, std::uintptr_t& start, std::uintptr_t& end) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char buffer[8192];
  std::size_t held = 0;
  bool found = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer + held, sizeof buffer - held);
    if (n <= 0) {
      break;
    }
    held += static_cast<std::size_t>(n);
    const char* line = buffer;
    const char* limit = buffer + held;
    for (const char* newline; (newline = static_cast<const char*>(std::memchr(
                                   line, '\n', static_cast<std::size_t>(limit - line)))) != nullptr;
         line = newline + 1) {
      const char* at = line;
      const std::uintptr_t from = Hex(at, newline);
      ++at;  // the '-'
      const std::uintptr_t to = Hex(at, newline);
      if (address >= from && address < to) {
        found = EndsWith(line, newline, "-shm") || EndsWith(line, newline, "-shm (deleted)");
        start = from;
        end = to;
        ::close(fd);
        return found;
      }
    }
    // Keeps the unfinished line for the next read.
    held = static_cast<std::size_t>(limit - line);
    std::memmove(buffer, line, held);
    if (held == sizeof buffer) {
      held = 0;  // a line longer than the buffer names no mapping of ours
    }
  }
  ::close(fd);
  return found;
}

extern "C" void OnBusError(int, siginfo_t* info, void*) {
  const int savedErrno = errno;
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  if (FindIndexMapping(reinterpret_cast<std::uintptr_t>(info->si_addr), start, end) &&
      ::mmap(reinterpret_cast<void*>(start), end - start, PROT_READ | PROT_WRITE,
             MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED) {
    threadFaulted = 1;
    faults.fetch_add(1);
    errno = savedErrno;
    return;
  }
  // Not the index: the fault is what it always was. With the default action back, returning
  // runs the faulting access again, which ends the process by the signal.
  ::signal(SIGBUS, SIG_DFL);
  errno = savedErrno;
}

}  // namespace

void InstallSharedMemoryGuard() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
  });
}

bool TakeSharedMemoryFault() {
  const bool faulted = threadFaulted != 0;
  threadFaulted = 0;
  return faulted;
}

std::uint64_t SharedMemoryFaults() {
  return faults.load();
}

}  // namespace recordmanager
