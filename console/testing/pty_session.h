// A program run in a pseudo-terminal whose other side is an emulated terminal (VtermScreen):
// tests type bytes, wait until the screen shows what they expect, read the screen rows and the
// terminal's settings, resize the window, send signals, hang up, and collect the exit status.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/testing/vterm_screen.h"

namespace console {

struct PtyProgram {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // "NAME=value", added to or replacing the caller's; "NAME" removes it. TERM is "xterm",
  // which the emulated terminal follows, unless changed here.
  std::vector<std::string> environment;
  std::string workingDirectory;  // empty: the caller's
  int columns = 80;
  int rows = 25;
  // Run as a job of the session, as a shell runs it: in a process group of its own in the
  // foreground, the session's leader its parent, so that job control stops it. pid(), Signal()
  // and Stopped() are then the job's.
  bool asJob = false;
  // Signals the program starts with ignored, as a program that started it may leave them.
  std::vector<int> ignoredSignals = {};
};

inline constexpr std::chrono::milliseconds kPtyTimeout{10000};

class PtySession {
 public:
  // Starts the program as the leader of a new session whose controlling terminal is the pty,
  // with default signal dispositions and no core files. started() tells whether that worked.
  explicit PtySession(const PtyProgram& program);
  ~PtySession();  // kills the program if it still runs
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return target_; }
  std::string error() const { return error_; }

  // Sends bytes as typed on the keyboard.
  void Type(std::string_view bytes);
  // What the terminal sends for keys of its numeric keypad (VtermScreen::KeypadBytes), and
  // those keys typed.
  std::string KeypadBytes(std::string_view keys) { return screen_.KeypadBytes(keys); }
  void TypeOnKeypad(std::string_view keys) { Type(KeypadBytes(keys)); }

  // Takes in what the program writes until `done` holds of the screen (true) or `timeout`
  // passes (false).
  bool WaitUntil(const std::function<bool(const VtermScreen&)>& done,
                 std::chrono::milliseconds timeout = kPtyTimeout);
  // Until `text` appears on row `row` (0: on any row).
  bool WaitForText(std::string_view text, int row = 0,
                   std::chrono::milliseconds timeout = kPtyTimeout);
  // Takes in output for `period`, however much comes.
  void Settle(std::chrono::milliseconds period);

  const VtermScreen& screen() const { return screen_; }
  std::string Row(int row) const { return screen_.Row(row); }
  // Every byte the program has written.
  const std::string& output() const { return output_; }

  // Changes the window size as a terminal window does: the program gets SIGWINCH.
  void Resize(int columns, int rows);

  // The terminal's settings now, and as they were before the program started.
  termios Modes() const;
  const termios& initialModes() const { return initialModes_; }

  // Stops (true) or resumes taking in what the program writes, as a terminal that stops reading
  // does: once the pty's buffer is full, the program's writes wait. Waits go on meanwhile.
  void PauseReading(bool paused) { paused_ = paused; }
  // True when the pty's buffer towards the terminal is full: a write would wait.
  bool OutputBlocked() const;
  // Writes on the terminal as another program on it would (the shell, after the program),
  // taking in output while the buffer is full.
  void WriteAsAnotherProgram(std::string_view bytes);

  void Signal(int signal);
  // With asJob: the session's leader takes the terminal's foreground for itself, as a shell
  // does when a job goes on in the background. False when the foreground did not change.
  bool PutInBackground();
  // True while the program is stopped (by SIGTSTP, SIGSTOP, SIGTTIN or SIGTTOU).
  bool Stopped() const;
  // Closes the terminal: the program sees a hang-up.
  void HangUp();

  // Waits for the program to end, taking in its output meanwhile; its wait status, or nothing
  // when it is still running after `timeout`.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout = kPtyTimeout);

 private:
  // Reads what is there, waiting up to `waitMs`; false when nothing more can come.
  bool Pump(int waitMs);

  int master_ = -1;
  int slave_ = -1;     // held open so the settings can be read after the program has ended
  pid_t pid_ = -1;     // the child: the program, or the session leader of its job
  pid_t target_ = -1;  // the program
  bool paused_ = false;
  std::optional<int> status_;
  termios initialModes_{};
  VtermScreen screen_;
  std::string output_;
  std::string error_;
};

// True when two sets of terminal settings are the same in every flag, control character and
// speed.
bool SameModes(const termios& a, const termios& b);
// The settings written out, for failure messages.
std::string DescribeModes(const termios& modes);

// The exit code of a wait status, or -1 when the program did not exit by itself.
int ExitCodeOf(int status);
// The signal that ended the program, or 0.
int SignalOf(int status);

}  // namespace console
