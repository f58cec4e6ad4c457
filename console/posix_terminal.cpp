/*
 * Switches a terminal in and out of raw mode and turns signals into events that the port's caller
 * can collect. A handler sets a flag and writes a byte to a pipe; Read polls that pipe beside the
 * input and returns kInterrupted, after which TakeEvents hands over the flags. The handlers can
 * reach no object, so the flags, the saved modes and the pipe's write end are shared by the whole
 * process. Crash signals go another way: they restore the terminal mode and are raised again.
 */
#include "console/posix_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include "dossupport/fd_io.h"

namespace console {
namespace {

// The state that signal handlers touch: plain variables written before handlers run.
termios savedModes{};
// Stays -1 until EnterRawMode has saved the modes, and so also tells whether savedModes holds
// anything.
int terminalFd = -1;
volatile std::sig_atomic_t rawModeOn = 0;

volatile std::sig_atomic_t resizedFlag = 0;
volatile std::sig_atomic_t interruptedFlag = 0;
volatile std::sig_atomic_t hungUpFlag = 0;
volatile std::sig_atomic_t terminateSignal = 0;
// The write end of the port's pipe, or -1 without one. It is a single variable, so it serves one
// port at a time.
int wakeWriteFd = -1;

constexpr int kTerminatingSignals[] = {SIGTERM, SIGHUP, SIGQUIT};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Uses write() because a signal handler may call it. A failure on a full pipe does no harm: the
// bytes already in it will wake the reader.
void Wake() {
  if (wakeWriteFd >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = write(wakeWriteFd, &byte, 1);
  }
}

extern "C" void OnEvent(int signal) {
  // The code that was interrupted may be about to read errno, which the write in Wake can change.
  // The flag is set before the wake, so a woken reader finds it.
  const int savedErrno = errno;
  if (signal == SIGWINCH) {
    resizedFlag = 1;
  } else if (signal == SIGINT) {
    interruptedFlag = 1;
  } else if (signal == SIGHUP) {
    hungUpFlag = 1;
  } else {
    terminateSignal = signal;
  }
  Wake();
  errno = savedErrno;
}

// SA_NODEFER keeps the signal unblocked while the handler runs, so the raise ends the process at
// once, after the mode has been restored.
extern "C" void OnCrash(int signal) {
  RestoreTerminalMode();
  // The handler was reset on entry (SA_RESETHAND): raising again takes the default course.
  raise(signal);
}

// With `unlessIgnored`, a signal whose present action is SIG_IGN is left alone.
void Catch(int signal, void (*handler)(int), int flags, bool unlessIgnored) {
  struct sigaction current {};
  if (unlessIgnored && sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
    return;
  }
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  sigaction(signal, &action, nullptr);
}

}  // namespace

bool EnterRawMode(int fd, bool keepOutputProcessing) {
  // The modes are saved once. Saving again on a later call could record raw mode, or a child's
  // settings, as the state to restore.
  if (terminalFd < 0) {
    if (tcgetattr(fd, &savedModes) != 0) {
      return false;
    }
    terminalFd = fd;
  }
  termios raw = savedModes;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF);
  if (!keepOutputProcessing) {
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  }
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // A read returns as soon as one byte is there, with no timer of the terminal's own; waiting with
  // a limit is left to poll().
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(terminalFd, TCSANOW, &raw) != 0) {
    return false;
  }
  rawModeOn = 1;
  return true;
}

void RestoreTerminalMode() {
  if (rawModeOn == 0) {
    return;
  }
  rawModeOn = 0;
  tcsetattr(terminalFd, TCSANOW, &savedModes);
}

void InstallTerminalSignals() {
  // Without SA_RESTART: a signal wakes a blocked poll() as well as the pipe does.
  Catch(SIGWINCH, OnEvent, 0, false);
  Catch(SIGINT, OnEvent, 0, true);
  for (const int signal : kTerminatingSignals) {
    Catch(signal, OnEvent, 0, true);
  }
  for (const int signal : kCrashSignals) {
    Catch(signal, OnCrash, SA_RESETHAND | SA_NODEFER, false);
  }
  dossupport::IgnoreBrokenPipes();
}

// Uses OnCrash for the terminating signals as well, because OnEvent would merely set a flag that
// nobody collects here and the program would run on.
void RestoreTerminalOnSignals() {
  for (const int signal : kTerminatingSignals) {
    Catch(signal, OnCrash, SA_RESETHAND | SA_NODEFER, true);
  }
  for (const int signal : kCrashSignals) {
    Catch(signal, OnCrash, SA_RESETHAND | SA_NODEFER, false);
  }
}

// The default action is set before the signal is unblocked, so one already pending can't reach the
// old handler. If raise returns, the exit code follows the shell's convention, for example 128 +
// 15 = 143 for SIGTERM.
void ReRaise(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);  // a signal whose default is to be ignored
}

PosixTerminalPort::PosixTerminalPort(int inputFd, int outputFd)
    : inputFd_(inputFd), outputFd_(outputFd) {
  int fds[2];
  // Non-blocking, so that a handler never hangs on a full pipe and the drain loop in Read ends
  // when the pipe is empty. If the pipe can't be made, wakeRead_ stays -1 and signals still
  // interrupt poll().
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    wakeRead_ = fds[0];
    wakeWriteFd = fds[1];
  }
}

PosixTerminalPort::~PosixTerminalPort() {
  if (wakeRead_ >= 0) {
    // Unset before the close, so that a handler running in between doesn't write to a closed
    // descriptor or one reused for something else.
    const int writeFd = wakeWriteFd;
    wakeWriteFd = -1;
    close(writeFd);
    close(wakeRead_);
  }
}

ReadResult PosixTerminalPort::ReadResultOf(int error) {
  switch (error) {
    case EINTR:
      return ReadResult::kInterrupted;
    case EAGAIN:
      return ReadResult::kTimeout;
    case EIO:
      // The terminal has hung up.
      return ReadResult::kEnd;
    default:
      failure_ = std::strerror(error);
      return ReadResult::kFailed;
  }
}

bool PosixTerminalPort::Write(std::string_view bytes) {
  const dossupport::WriteResult result = dossupport::WriteAll(outputFd_, bytes);
  if (!result.ok()) {
    failure_ = result.Text();
  }
  return result.ok();
}

ReadResult PosixTerminalPort::Read(std::string& bytes, int timeoutMs) {
  pollfd fds[2] = {{inputFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
  const int ready = poll(fds, wakeRead_ >= 0 ? 2 : 1, timeoutMs);
  if (ready < 0) {
    return ReadResultOf(errno);
  }
  // Events come before input: typed bytes stay unread until the next call. Draining the whole pipe
  // makes several signals count as one interruption, which loses nothing as the flags keep what
  // happened.
  if (wakeRead_ >= 0 && fds[1].revents != 0) {
    char drain[64];
    while (read(wakeRead_, drain, sizeof drain) > 0) {
    }
    return ReadResult::kInterrupted;
  }
  if (ready == 0) {
    return ReadResult::kTimeout;
  }
  char buffer[4096];
  const ssize_t got = read(inputFd_, buffer, sizeof buffer);
  if (got > 0) {
    bytes.append(buffer, static_cast<std::size_t>(got));
    return ReadResult::kBytes;
  }
  if (got == 0) {
    return ReadResult::kEnd;
  }
  return ReadResultOf(errno);
}

TerminalSize PosixTerminalPort::Size() {
  winsize size{};
  if (ioctl(outputFd_, TIOCGWINSZ, &size) != 0) {
    return {};
  }
  return {size.ws_col, size.ws_row};
}

TerminalEvents PosixTerminalPort::TakeEvents() {
  TerminalEvents events;
  if (resizedFlag != 0) {
    // Cleared before the caller acts on it, so a resize that arrives later sets it again and is
    // reported by the next call.
    resizedFlag = 0;
    events.resized = true;
  }
  if (interruptedFlag != 0) {
    interruptedFlag = 0;
    events.interrupted = true;
  }
  if (hungUpFlag != 0) {
    hungUpFlag = 0;
    events.hungUp = true;
  }
  // Not cleared, unlike the flags above: once a terminating signal has come, later calls go on
  // reporting it.
  events.terminateSignal = terminateSignal;
  return events;
}

std::int64_t PosixTerminalPort::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace console
