/*
 * Starts a program on the slave side of a pseudo-terminal and plays the terminal on the master
 * side, without a thread of its own. Output is taken in only while a method that waits calls Pump,
 * which adds the bytes to the log, feeds them to the screen model and sends the model's replies
 * back as input. Waits are loops of short pumps against a deadline. The direct child is the
 * process that is reaped, while signals go to the target, which differs from it only for a job.
 * Once the exit status is stored, the child is neither signalled nor waited for again.
 */
#include "console/testing/pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dossupport/fd_io.h"

extern char** environ;

namespace console {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll() would take a negative timeout as no limit. Part of a millisecond
// rounds down to 0, which callers treat as expired.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The caller's environment with TERM naming the terminal that is emulated, then `changes`
// applied in order (a later change of a name wins; a name alone removes it).
std::vector<std::string> Environment(const std::vector<std::string>& changes) {
  std::vector<std::string> result;
  for (char** e = environ; *e != nullptr; ++e) {
    result.emplace_back(*e);
  }
  // Without '=', find gives npos and the whole entry is the name, so "NAME" matches "NAME=value".
  const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> all = {"TERM=xterm"};
  all.insert(all.end(), changes.begin(), changes.end());
  for (const std::string& change : all) {
    // Erasing before adding keeps one entry a changed name: "TERM=vt100" in `changes` removes the
    // "TERM=xterm" put in just before it, and a later "TERM" would remove that too.
    std::erase_if(result,
                  [&](const std::string& entry) { return nameOf(entry) == nameOf(change); });
    if (change.find('=') != std::string::npos) {
      result.push_back(change);
    }
  }
  return result;
}

// The pointers lead into `texts`, which must outlive them and stay unchanged until exec. The null
// at the end is what execve needs to find the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// The session's leader of a job, on SIGUSR1: the terminal's foreground to its own group.
extern "C" void TakeForeground(int) {
  // The leader is in a background group when this runs, so it must ignore SIGTTOU, or the call
  // would stop it instead.
  tcsetpgrp(STDIN_FILENO, getpgrp());
}

}  // namespace

// A failure before the fork leaves a message in error_ and pid_ at -1; the destructor still closes
// what was opened. Later failures in the child show up as exit codes, with started() still true.
PtySession::PtySession(const PtyProgram& program) : screen_(program.columns, program.rows) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    error_ = std::string("no pseudo-terminal: ") + std::strerror(errno);
    return;
  }
  char slaveName[128];
  if (ptsname_r(master_, slaveName, sizeof slaveName) != 0) {
    error_ = "ptsname failed";
    return;
  }
  winsize size{};
  size.ws_col = static_cast<unsigned short>(program.columns);
  size.ws_row = static_cast<unsigned short>(program.rows);
  // Set before the fork, so the program finds the right size from its first look.
  ioctl(master_, TIOCSWINSZ, &size);
  // O_NOCTTY keeps the pty from becoming the controlling terminal of the calling process. The
  // modes are read here, before the program can change them.
  slave_ = open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0 || tcgetattr(slave_, &initialModes_) != 0) {
    error_ = std::string("cannot open the terminal: ") + std::strerror(errno);
    return;
  }

  // Everything that allocates memory is prepared before the fork, since the child may not allocate
  // safely between fork and exec.
  std::vector<std::string> arguments = program.argv;
  std::vector<std::string> environment = Environment(program.environment);
  std::vector<char*> argv = Pointers(arguments);
  std::vector<char*> envp = Pointers(environment);
  const char* directory =
      program.workingDirectory.empty() ? nullptr : program.workingDirectory.c_str();

  // The job's process id, from the session leader.
  int jobPipe[2] = {-1, -1};
  if (program.asJob && pipe2(jobPipe, O_CLOEXEC) != 0) {
    error_ = std::string("pipe failed: ") + std::strerror(errno);
    return;
  }
  const bool asJob = program.asJob;

  const pid_t pid = fork();
  if (pid < 0) {
    error_ = std::string("fork failed: ") + std::strerror(errno);
    return;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    setsid();
    const int tty = open(slaveName, O_RDWR);  // becomes the controlling terminal
    if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) {
      _exit(126);
    }
    dup2(tty, 0);
    dup2(tty, 1);
    dup2(tty, 2);
    if (tty > 2) {
      close(tty);
    }
    // Handlers are reset by exec but ignored signals stay ignored, so what the caller ignores
    // would otherwise reach the program. The calls for SIGKILL and SIGSTOP fail and change
    // nothing.
    for (int signal = 1; signal < NSIG; ++signal) {
      ::signal(signal, SIG_DFL);
    }
    // The signal mask survives exec as well.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Tests end programs by SIGQUIT and crashes: no core files.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (asJob) {
      const pid_t job = fork();
      if (job < 0) {
        _exit(126);
      }
      if (job > 0) {
        // The session's leader, as a shell: it waits for the job and ends as the job did, and
        // takes the foreground when told (PutInBackground).
        ::signal(SIGTTOU, SIG_IGN);
        ::signal(SIGUSR1, TakeForeground);
        // Leader and job both make this call, so the group exists whichever runs first. The id is
        // sent only after the group and the SIGUSR1 handler are in place, so PutInBackground
        // cannot signal a leader that would die of it.
        setpgid(job, job);
        [[maybe_unused]] const ssize_t sent = write(jobPipe[1], &job, sizeof job);
        int status = 0;
        while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
        }
        // Dying by the same signal passes the job's end on to the waiting parent: after SIGQUIT,
        // SignalOf gives SIGQUIT rather than an exit code being seen.
        if (WIFSIGNALED(status)) {
          kill(getpid(), WTERMSIG(status));
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
      }
      setpgid(0, 0);
      ::signal(SIGTTOU, SIG_IGN);
      // The new group is still in the background here, so SIGTTOU is ignored for this call and
      // then restored, to let job control stop the program.
      tcsetpgrp(0, getpid());
      ::signal(SIGTTOU, SIG_DFL);
    }
    // Comes after the resets above, which would undo it, and applies to the program, not to the
    // leader of a job.
    for (const int signal : program.ignoredSignals) {
      ::signal(signal, SIG_IGN);
    }
    if (directory != nullptr && chdir(directory) != 0) {
      _exit(126);
    }
    execve(argv[0], argv.data(), envp.data());
    // Reached only when exec failed: 127 then, against 126 for a failed setup step.
    _exit(127);
  }
  pid_ = pid;
  target_ = pid;
  if (asJob) {
    // With this end still open here, the read below would wait forever if the leader ended before
    // sending an id; now it gets end of file and reports the error.
    close(jobPipe[1]);
    pid_t job = -1;
    if (read(jobPipe[0], &job, sizeof job) == static_cast<ssize_t>(sizeof job)) {
      target_ = job;
    } else {
      error_ = "the job did not start";
    }
    close(jobPipe[0]);
  }
}

PtySession::~PtySession() {
  // A stored status means the child has been reaped and its id may belong to another process.
  // SIGKILL cannot be caught or ignored, so the wait that follows ends.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (master_ >= 0) {
    close(master_);
  }
  if (slave_ >= 0) {
    close(slave_);
  }
}

void PtySession::Type(std::string_view bytes) {
  // A program that has ended takes no more: what it did not take is dropped.
  if (master_ >= 0) {
    dossupport::WriteAll(master_, bytes);
  }
}

// A timeout or an interrupted call counts as true, since more may come. While paused it just
// sleeps and returns true, so callers' deadlines go on running.
bool PtySession::Pump(int waitMs) {
  if (master_ < 0) {
    return false;
  }
  if (paused_) {
    poll(nullptr, 0, waitMs);
    return true;
  }
  pollfd readable{master_, POLLIN, 0};
  const int ready = poll(&readable, 1, waitMs);
  if (ready <= 0) {
    return ready == 0 || errno == EINTR;
  }
  char buffer[8192];
  const ssize_t got = read(master_, buffer, sizeof buffer);
  if (got <= 0) {
    return got < 0 && (errno == EINTR || errno == EAGAIN);
  }
  const std::string_view bytes(buffer, static_cast<std::size_t>(got));
  output_ += bytes;
  screen_.Feed(bytes);
  // Sent at once, as the program may be waiting for the answer before it writes more.
  Type(screen_.TakeReplies());
  return true;
}

bool PtySession::WaitUntil(const std::function<bool(const VtermScreen&)>& done,
                           std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    if (done(screen_)) {
      return true;
    }
    const int left = MillisecondsLeft(deadline);
    // Slices of at most 50 ms make `done` run again even when no output comes, so it may also
    // depend on things other than the screen.
    if (left == 0 || !Pump(std::min(left, 50))) {
      return done(screen_);
    }
  }
}

bool PtySession::WaitForText(std::string_view text, int row, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&](const VtermScreen& screen) {
        if (row > 0) {
          return screen.Row(row).find(text) != std::string::npos;
        }
        return screen.Text().find(text) != std::string::npos;
      },
      timeout);
}

void PtySession::Settle(std::chrono::milliseconds period) {
  const Clock::time_point deadline = Clock::now() + period;
  while (MillisecondsLeft(deadline) > 0 && Pump(MillisecondsLeft(deadline))) {
  }
}

void PtySession::Resize(int columns, int rows) {
  // The model changes first, so what the program redraws on SIGWINCH is fed to a screen of the new
  // size.
  screen_.Resize(columns, rows);
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);
  ioctl(master_, TIOCSWINSZ, &size);
}

termios PtySession::Modes() const {
  termios modes{};
  tcgetattr(slave_, &modes);
  return modes;
}

bool PtySession::OutputBlocked() const {
  pollfd writable{slave_, POLLOUT, 0};
  return poll(&writable, 1, 0) == 0;
}

void PtySession::WriteAsAnotherProgram(std::string_view bytes) {
  // The same thread writes here and empties the buffer through Pump, so a blocking write on a full
  // buffer would wait forever. The program opened the terminal separately, and its own descriptor
  // stays blocking. What is left at the deadline is dropped.
  const int flags = fcntl(slave_, F_GETFL);
  fcntl(slave_, F_SETFL, flags | O_NONBLOCK);
  const Clock::time_point deadline = Clock::now() + kPtyTimeout;
  while (!bytes.empty() && MillisecondsLeft(deadline) > 0) {
    const ssize_t put = write(slave_, bytes.data(), bytes.size());
    if (put > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(put));
    } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
      break;
    } else {
      Pump(20);
    }
  }
  fcntl(slave_, F_SETFL, flags);
}

void PtySession::Signal(int signal) {
  if (pid_ > 0 && !status_) {
    kill(target_, signal);
  }
}

bool PtySession::PutInBackground() {
  if (pid_ <= 0 || target_ == pid_ || status_) {
    return false;
  }
  kill(pid_, SIGUSR1);
  // The master side may ask the terminal for its foreground group.
  const Clock::time_point deadline = Clock::now() + kPtyTimeout;
  while (MillisecondsLeft(deadline) > 0) {
    pid_t foreground = -1;
    // The signal is handled at some later moment, so the result is polled. The leader's group id
    // equals pid_ because setsid made it a group leader.
    if (ioctl(master_, TIOCGPGRP, &foreground) == 0 && foreground == pid_) {
      return true;
    }
    Pump(1);
  }
  return false;
}

bool PtySession::Stopped() const {
  // The state is the field after the command's name, which is in parentheses.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(target_));
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) {
    return false;
  }
  char text[512] = {};
  const std::size_t got = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  // The last ')' is sought because the name may contain one itself: "7 (a) b) T" must give T.
  const char* end = std::strrchr(text, ')');
  return got > 0 && end != nullptr && end[1] == ' ' && end[2] == 'T';
}

void PtySession::HangUp() {
  if (master_ >= 0) {
    close(master_);
  }
  // From here on Type does nothing and Pump returns false at once.
  master_ = -1;
}

std::optional<int> PtySession::WaitForExit(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!status_ && pid_ > 0) {
    int status = 0;
    // WNOHANG lets output be taken in between checks; a program held up by a full buffer could
    // otherwise never end.
    const pid_t ended = waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) {
      status_ = status;
      break;
    }
    const int left = MillisecondsLeft(deadline);
    if (left == 0) {
      return std::nullopt;
    }
    if (!Pump(std::min(left, 20))) {
      // Pump failed without waiting, so this sleep keeps the loop from spinning.
      usleep(10000);
    }
  }
  // What the program wrote last.
  for (;;) {
    pollfd readable{master_, POLLIN, 0};
    // The test of paused_ is needed because Pump then returns true without reading, and unread
    // bytes would keep this loop going forever.
    if (paused_ || master_ < 0 || poll(&readable, 1, 0) <= 0 || !Pump(0)) {
      break;
    }
  }
  return status_;
}

bool SameModes(const termios& a, const termios& b) {
  // Field by field, because comparing the whole structs would include padding bytes.
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

std::string DescribeModes(const termios& modes) {
  char text[160];
  std::snprintf(text, sizeof text, "iflag=%o oflag=%o cflag=%o lflag=%o vmin=%d vtime=%d",
                modes.c_iflag, modes.c_oflag, modes.c_cflag, modes.c_lflag, modes.c_cc[VMIN],
                modes.c_cc[VTIME]);
  return text;
}

int ExitCodeOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int SignalOf(int status) {
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

}  // namespace console
