#include "dossupport/posix_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "dossupport/interruption.h"

extern char** environ;

namespace dossupport {
namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) {
      close(fd);
    }
  }
};

// A descriptor that becomes readable when the child ends, or -1 where the kernel has none.
int OpenProcessFd(pid_t child) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, child, 0));
#else
  (void)child;
  return -1;
#endif
}

// Hands each chunk the child wrote to `sink`; false once the pipe is at its end.
bool DrainPipe(int fd, const std::function<void(std::string_view)>& sink) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      if (sink) {
        sink(std::string_view(buffer, static_cast<std::size_t>(got)));
      }
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// How long a child the program stops waiting for gets to end after SIGTERM before it is left.
constexpr int kChildEndMs = 100;

// Waits for the child to end while passing on its output. Returns once the child has ended,
// even when a process it left behind still holds the pipe open: what is in the pipe then is
// passed on, and nothing more is waited for. False when the program is ending first (the
// current interruption): the child is asked to end (SIGTERM), given a moment, and left.
bool AwaitChild(pid_t child, int outputFd, const std::function<void(std::string_view)>& sink) {
  Fd childFd{OpenProcessFd(child)};
  bool pipeOpen = true;
  for (;;) {
    std::vector<pollfd> fds;
    if (pipeOpen) {
      fds.push_back({outputFd, POLLIN, 0});
    }
    if (childFd.fd >= 0) {
      fds.push_back({childFd.fd, POLLIN, 0});
    }
    // Without a process descriptor (an old kernel), look at the child every 50 ms. The child
    // has the terminal meanwhile, so its keys are not read.
    const auto deadline = childFd.fd >= 0 ? WaitClock::time_point::max()
                                          : WaitClock::now() + std::chrono::milliseconds(50);
    const WaitResult waited = WaitFor(fds, deadline, false);
    if (waited == WaitResult::kEnding) {
      break;
    }
    if (pipeOpen && fds[0].revents != 0) {
      pipeOpen = DrainPipe(outputFd, sink);
    }
    int status = 0;
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child || (ended < 0 && errno != EINTR)) {
      if (pipeOpen) {
        DrainPipe(outputFd, sink);
      }
      return true;
    }
  }
  kill(child, SIGTERM);
  for (int waited = 0; waited < kChildEndMs; waited += 5) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) != 0) {
      break;
    }
    pollfd none{-1, 0, 0};
    poll(&none, 1, 5);
  }
  DrainPipe(outputFd, sink);
  return false;
}

}  // namespace

std::int16_t PosixLauncher::Launch(const CommandPart& programName,
                                   const CommandPart& parameterText) {
  // posix_spawn, not posix_spawnp: the name is used exactly as given, with no path search.
  const std::string program = programName.str();
  std::vector<std::string> arguments{program};
  for (const std::string_view word : ParameterWords(parameterText.view())) {
    arguments.emplace_back(word);
  }
  std::vector<char*> argv;
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    return static_cast<std::int16_t>(errno);
  }
  Fd readEnd{pipeFds[0]};
  Fd writeEnd{pipeFds[1]};
  fcntl(readEnd.fd, F_SETFL, O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDERR_FILENO);

  // The child starts with every signal at its default disposition and none blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // A program that is ending starts nothing more.
  if (ProgramEnding(false)) {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return EINTR;
  }
  if (hooks_.beforeChild) {
    hooks_.beforeChild();
  }
  pid_t child = -1;
  const int error =
      posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(writeEnd.fd);
  writeEnd.fd = -1;
  const bool ended = error != 0 || AwaitChild(child, readEnd.fd, hooks_.childOutput);
  if (hooks_.afterChild) {
    hooks_.afterChild();
  }
  if (error == 0 && !ended) {
    return EINTR;  // the program stopped waiting for it
  }
  if (error != 0 && hooks_.notRun) {
    hooks_.notRun(program, error);
  }
  return static_cast<std::int16_t>(error);
}

}  // namespace dossupport
