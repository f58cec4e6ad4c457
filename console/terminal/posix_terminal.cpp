#include "console/terminal/posix_terminal.h"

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
#include <utility>

#include "dossupport/fd_io.h"

namespace console {
namespace {

// The state that signal handlers touch: plain variables written before handlers run.
termios savedModes{};
int terminalFd = -1;
volatile std::sig_atomic_t rawModeOn = 0;
RawMode rawMode = RawMode::kScreen;  // the mode raw mode was last entered in
// The terminal is the program's controlling terminal, so that a shell can stop and continue it.
// Started in a session of its own (setsid, su), a program has no job control: nothing could
// bring it back to the foreground, so it never stops itself.
bool jobControl = false;

volatile std::sig_atomic_t resizedFlag = 0;
volatile std::sig_atomic_t interruptedFlag = 0;
volatile std::sig_atomic_t hungUpFlag = 0;
volatile std::sig_atomic_t terminateSignal = 0;
volatile std::sig_atomic_t resumedFlag = 0;
// Stopped in raw mode and not yet back in the foreground: the terminal belongs to the shell.
volatile std::sig_atomic_t awaitingForeground = 0;
int wakeWriteFd = -1;

// The break key's byte. Typed, it ends the program as a break sent from outside does.
constexpr char kBreakByte = 0x03;
// How long a write cut short by the program's end may wait for the terminal to take the rest
// of the sequence it stopped in.
constexpr int kFinishSequenceMs = 100;
// Keys typed while a write waits are kept up to this much for the next read.
constexpr std::size_t kInputHeldMax = 1 << 16;

constexpr int kTerminatingSignals[] = {SIGTERM, SIGHUP, SIGQUIT};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void Wake() {
  if (wakeWriteFd >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = write(wakeWriteFd, &byte, 1);
  }
}

extern "C" void OnEvent(int signal) {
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

// After a stop: raw mode again once the program is in the foreground. A program continued in
// the background leaves the terminal alone and tries again at the next SIGCONT.
void TakeBackAfterStop() {
  if (awaitingForeground == 0 || terminalFd < 0 || tcgetpgrp(terminalFd) != getpgrp()) {
    return;
  }
  awaitingForeground = 0;
  EnterRawMode(terminalFd, rawMode);
  resumedFlag = 1;
  Wake();
}

extern "C" void OnContinue(int) {
  const int savedErrno = errno;
  TakeBackAfterStop();
  errno = savedErrno;
}

extern "C" void OnStop(int) {
  if (!jobControl) {
    return;
  }
  const int savedErrno = errno;
  if (rawModeOn != 0) {
    RestoreTerminalMode();
    awaitingForeground = 1;
  }
  // Stop by the signal's default course (nothing happens in an orphaned process group, where
  // no shell could continue the program); SIGCONT continues from here.
  struct sigaction ours {};
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTSTP, &stop, &ours);
  sigset_t only;
  sigset_t previous;
  sigemptyset(&only);
  sigaddset(&only, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &only, &previous);
  raise(SIGTSTP);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  sigaction(SIGTSTP, &ours, nullptr);
  TakeBackAfterStop();
  errno = savedErrno;
}

extern "C" void OnCrash(int signal) {
  RestoreTerminalMode();
  // The handler was reset on entry (SA_RESETHAND): raising again takes the default course.
  raise(signal);
}

// The end of the terminal's unit of output (a character, a multi-byte character, an escape
// sequence) that starts at `at`: a write stopped inside one would leave the terminal waiting
// for its rest, and read what comes next (the shell's prompt) as that rest. A byte above 7Fh
// followed by continuation bytes is taken as one UTF-8 character; in a one-byte character set
// that only makes the unit longer than needed, which is harmless.
std::size_t UnitEnd(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const std::size_t size = bytes.size();
  if (byte(at) == 0x1B) {
    std::size_t i = at + 1;
    if (i >= size) {
      return size;
    }
    if (bytes[i] == '[') {  // control sequence: parameters, intermediates, a final byte
      ++i;
      while (i < size && byte(i) >= 0x20 && byte(i) <= 0x3F) {
        ++i;
      }
      return std::min(i + 1, size);
    }
    if (bytes[i] == ']' || bytes[i] == 'P') {  // a string, ended by BEL or ESC backslash
      for (++i; i < size; ++i) {
        if (bytes[i] == '\a') {
          return i + 1;
        }
        if (bytes[i] == '\\' && byte(i - 1) == 0x1B) {
          return i + 1;
        }
      }
      return size;
    }
    while (i < size && byte(i) >= 0x20 && byte(i) <= 0x2F) {  // intermediates, then the final
      ++i;
    }
    return std::min(i + 1, size);
  }
  std::size_t i = at + 1;
  if (byte(at) >= 0xC0) {
    while (i < size && i < at + 4 && (byte(i) & 0xC0) == 0x80) {
      ++i;
    }
  }
  return i;
}

// `flags` is unsigned, as SA_RESETHAND is, above the range of the int that holds them.
void Catch(int signal, void (*handler)(int), unsigned flags, bool unlessIgnored) {
  struct sigaction current {};
  if (unlessIgnored && sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
    return;
  }
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = static_cast<int>(flags);  // the same bits
  sigaction(signal, &action, nullptr);
}

}  // namespace

bool EnterRawMode(int fd, RawMode mode) {
  if (terminalFd < 0) {
    if (tcgetattr(fd, &savedModes) != 0) {
      return false;
    }
    terminalFd = fd;
    jobControl = tcgetsid(fd) == getsid(0);
  }
  if (awaitingForeground != 0) {
    // Stopped and continued in the background (a shell continues a stopped job it hangs up, so
    // that the job sees the signal): the terminal is the shell's, and a change of its mode would
    // stop the program again, halfway through whatever it does. Raw mode is taken once the
    // program is back in the foreground.
    rawMode = mode;
    return true;
  }
  termios raw = savedModes;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
  if (mode == RawMode::kScreen) {
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ISIG);
  } else {
    // Of the keys that send signals only the suspend key is left, and only where a shell can
    // continue the program: elsewhere it would stop whatever is in the terminal's foreground,
    // the program that started this one perhaps, which then gives the terminal back to its
    // shell while this program still reads it.
    raw.c_cc[VINTR] = _POSIX_VDISABLE;
    raw.c_cc[VQUIT] = _POSIX_VDISABLE;
    if (!jobControl) {
      raw.c_cc[VSUSP] = _POSIX_VDISABLE;
    }
  }
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(terminalFd, TCSANOW, &raw) != 0) {
    return false;
  }
  rawMode = mode;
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
  // Ignored at the start: no job control (no shell could continue the program), no stopping.
  Catch(SIGTSTP, OnStop, 0, true);
  Catch(SIGCONT, OnContinue, 0, false);
  for (const int signal : kCrashSignals) {
    Catch(signal, OnCrash, SA_RESETHAND | SA_NODEFER, false);
  }
  dossupport::IgnoreBrokenPipes();
}

void RestoreTerminalOnSignals() {
  for (const int signal : kTerminatingSignals) {
    Catch(signal, OnCrash, SA_RESETHAND | SA_NODEFER, true);
  }
  // Reads are taken up again after a stop, as a program reading lines expects.
  Catch(SIGTSTP, OnStop, SA_RESTART, true);
  Catch(SIGCONT, OnContinue, SA_RESTART, false);
  for (const int signal : kCrashSignals) {
    Catch(signal, OnCrash, SA_RESETHAND | SA_NODEFER, false);
  }
}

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

std::size_t SequenceBoundary(std::string_view bytes, std::size_t offset) {
  std::size_t at = 0;
  while (at < offset && at < bytes.size()) {
    at = UnitEnd(bytes, at);
  }
  return std::max(at, offset);
}

PosixTerminalPort::PosixTerminalPort(int inputFd, int outputFd)
    : inputFd_(inputFd), outputFd_(outputFd), writeFd_(outputFd) {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    wakeRead_ = fds[0];
    wakeWriteFd = fds[1];
  }
  // The terminal opened once more, for writing without waiting: O_NONBLOCK belongs to an open
  // file description, and the one on standard output is shared with the shell, which must not
  // find it non-blocking after the program. When that fails, the flag is set on the shared
  // description around each write only (WriteNow).
  char name[256];
  if (ttyname_r(outputFd, name, sizeof name) == 0) {
    const int fd = open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      writeFd_ = fd;
    }
  }
}

PosixTerminalPort::~PosixTerminalPort() {
  if (writeFd_ != outputFd_) {
    close(writeFd_);
  }
  if (wakeRead_ >= 0) {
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
      hungUp_ = true;
      return ReadResult::kEnd;
    default:
      failure_ = std::strerror(error);
      return ReadResult::kFailed;
  }
}

bool PosixTerminalPort::Ending() const {
  return ending_ || terminateSignal != 0 || interruptedFlag != 0;
}

void PosixTerminalPort::WatchHeldInputForBreaks(BreakAhead test) {
  breakAhead_ = std::move(test);
}

void PosixTerminalPort::NoteInput(std::string_view bytes) {
  if (bytes.find(kBreakByte) != std::string_view::npos) {
    ending_ = true;
  }
}

ssize_t PosixTerminalPort::WriteNow(std::string_view bytes) {
  if (writeFd_ != outputFd_) {
    return write(writeFd_, bytes.data(), bytes.size());
  }
  // The shared description, non-blocking for this one write. A stop signal is held off
  // meanwhile, so that the shell never gets the terminal with the flag set.
  sigset_t stops;
  sigset_t previous;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTSTP);
  sigprocmask(SIG_BLOCK, &stops, &previous);
  const int flags = fcntl(outputFd_, F_GETFL);
  fcntl(outputFd_, F_SETFL, flags | O_NONBLOCK);
  const ssize_t put = write(outputFd_, bytes.data(), bytes.size());
  const int error = errno;
  fcntl(outputFd_, F_SETFL, flags);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return put;
}

bool PosixTerminalPort::WaitWritable(bool& watchInput) {
  pollfd fds[3] = {{writeFd_, POLLOUT, 0}, {wakeRead_, POLLIN, 0}, {-1, POLLIN, 0}};
  if (watchInput && inputHeldBytes_ < kInputHeldMax) {
    fds[2].fd = inputFd_;
  }
  if (poll(fds, 3, -1) < 0) {
    return errno == EINTR && !Ending();
  }
  if (fds[1].revents != 0) {
    // A signal: the flags it set stay for TakeEvents; only an ending one stops the write.
    char drain[64];
    while (read(wakeRead_, drain, sizeof drain) > 0) {
    }
  }
  if (fds[2].revents != 0 && !HoldTypedInput()) {
    watchInput = false;  // its end or failure shows at the next read
  }
  return !Ending();
}

void PosixTerminalPort::FinishUnit(std::string_view rest) {
  const std::int64_t deadline = NowMs() + kFinishSequenceMs;
  while (!rest.empty()) {
    const ssize_t put = WriteNow(rest);
    if (put > 0) {
      rest.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    const std::int64_t left = deadline - NowMs();
    if ((put < 0 && errno != EAGAIN && errno != EINTR) || left <= 0) {
      break;
    }
    pollfd writable{writeFd_, POLLOUT, 0};
    poll(&writable, 1, static_cast<int>(left));
  }
  if (!rest.empty()) {
    // The terminal would read the cut sequence with whatever comes next: what it has not taken
    // is discarded instead, as the interrupt key of a terminal in its own mode does.
    tcflush(outputFd_, TCOFLUSH);
  }
}

bool PosixTerminalPort::Write(std::string_view bytes) {
  if (awaitingForeground != 0) {
    return true;  // the shell has the terminal; all is painted again on the way back
  }
  // Bytes are written as the terminal takes them, waiting for it and for the signals together:
  // once the program is ending (a break, typed or sent, or SIGTERM or SIGQUIT), a write no
  // longer waits, so a terminal that has stopped reading never holds the program's end.
  std::size_t done = 0;
  bool watchInput = true;
  while (done < bytes.size()) {
    const ssize_t put = WriteNow(bytes.substr(done));
    if (put > 0) {
      done += static_cast<std::size_t>(put);
      continue;
    }
    if (put == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      failure_ = put == 0 ? std::strerror(EIO) : std::strerror(errno);
      return false;
    }
    if (Ending() || !WaitWritable(watchInput)) {
      const std::size_t boundary = SequenceBoundary(bytes, done);
      FinishUnit(bytes.substr(done, boundary - done));
      failure_ = "the program is ending";
      return false;
    }
  }
  return true;
}

ReadResult PosixTerminalPort::Read(std::string& bytes, int timeoutMs, std::int64_t& arrivedMs) {
  if (!inputHeld_.empty()) {
    HeldInput& first = inputHeld_.front();
    bytes += first.bytes;
    arrivedMs = first.arrivedMs;
    inputHeldBytes_ -= first.bytes.size();
    inputHeld_.pop_front();
    return ReadResult::kBytes;
  }
  inputGone_ = false;  // what ended the input shows now, from the terminal itself
  pollfd fds[2] = {{inputFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
  const int ready = poll(fds, wakeRead_ >= 0 ? 2 : 1, timeoutMs);
  if (ready < 0) {
    return ReadResultOf(errno);
  }
  arrivedMs = NowMs();
  const bool signalled = wakeRead_ >= 0 && fds[1].revents != 0;
  if (signalled) {
    char drain[64];
    while (read(wakeRead_, drain, sizeof drain) > 0) {
    }
  }
  // Typed input is read even when a signal came with it: a storm of signals (a window's edge
  // dragged) must not keep the keys waiting. The signals' flags stay for TakeEvents.
  if (fds[0].revents == 0) {
    return signalled ? ReadResult::kInterrupted : ReadResult::kTimeout;
  }
  char buffer[4096];
  const ssize_t got = read(inputFd_, buffer, sizeof buffer);
  if (got > 0) {
    bytes.append(buffer, static_cast<std::size_t>(got));
    NoteInput(std::string_view(buffer, static_cast<std::size_t>(got)));
    return ReadResult::kBytes;
  }
  if (got == 0) {
    hungUp_ = true;
    return ReadResult::kEnd;
  }
  return ReadResultOf(errno);
}

bool PosixTerminalPort::HoldTypedInput() {
  char buffer[4096];
  const ssize_t got = read(inputFd_, buffer, sizeof buffer);
  if (got > 0) {
    const std::string_view typed(buffer, static_cast<std::size_t>(got));
    const bool first = inputHeld_.empty();
    inputHeld_.push_back({NowMs(), std::string(typed)});
    inputHeldBytes_ += typed.size();
    if (breakAhead_ ? breakAhead_(typed, inputHeld_.back().arrivedMs, first)
                    : typed.find(kBreakByte) != std::string_view::npos) {
      ending_ = true;
    }
    return true;
  }
  return got < 0 && (errno == EINTR || errno == EAGAIN);
}

void PosixTerminalPort::TakeWaitingInput() {
  pollfd input{inputFd_, POLLIN, 0};
  if (poll(&input, 1, 0) == 1 && !HoldTypedInput()) {
    // The terminal has gone (or cannot be read): the next Read meets that itself.
    inputGone_ = true;
  }
}

void PosixTerminalPort::Watch(std::vector<pollfd>& fds, bool keys) {
  if (wakeRead_ >= 0) {
    fds.push_back({wakeRead_, POLLIN, 0});
  }
  if (keys && !inputGone_ && inputHeldBytes_ < kInputHeldMax) {
    fds.push_back({inputFd_, POLLIN, 0});
  }
}

std::optional<dossupport::WaitClock::time_point> PosixTerminalPort::Limit(bool keys) {
  if (wakeRead_ >= 0) {
    // The flags the signals set stay for TakeEvents, which the key source looks at before it
    // next waits, so the wake-ups need not.
    char drain[64];
    while (read(wakeRead_, drain, sizeof drain) > 0) {
    }
  }
  if (keys && !inputGone_ && inputHeldBytes_ < kInputHeldMax) {
    TakeWaitingInput();
  }
  if (Ending()) {
    return dossupport::WaitClock::now();
  }
  if (hungUp_ || inputGone_ || hungUpFlag != 0) {
    if (!windingUpUntil_) {
      windingUpUntil_ = dossupport::WaitClock::now() + dossupport::kWindingUpLimit;
    }
    return windingUpUntil_;
  }
  return std::nullopt;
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
    hungUp_ = true;
  }
  events.terminateSignal = terminateSignal;
  events.resumed = TakeResumed();
  if (events.interrupted || events.terminateSignal != 0 || events.hungUp) {
    ending_ = true;  // each ends the program
  }
  return events;
}

void PosixTerminalPort::Suspend() {
  // As the terminal's own suspend key does: the whole process group, which SIGTSTP's handler
  // (OnStop) stops in turn. Nothing when SIGTSTP was ignored at the start, nor without job
  // control.
  if (jobControl) {
    kill(0, SIGTSTP);
  }
}

std::optional<std::uint8_t> PosixTerminalPort::SuspendKey() const {
  // The character the terminal's own mode suspends by, which raw mode makes a byte like any
  // other. Only a control code or an ASCII character can be told among the keys.
  const cc_t key = savedModes.c_cc[VSUSP];
  if (!jobControl || key == _POSIX_VDISABLE || key >= 0x80) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(key);
}

std::int64_t PosixTerminalPort::NowMs() {
  return MonotonicMs();
}

std::int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool TakeResumed() {
  if (resumedFlag == 0) {
    return false;
  }
  resumedFlag = 0;
  return true;
}

}  // namespace console
