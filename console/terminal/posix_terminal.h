// The terminal on file descriptors: its raw mode, the signals that concern it, and the port
// that reads and writes it. Every way out restores the mode the terminal was found in.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "console/terminal/terminal_port.h"
#include "dossupport/interruption.h"

namespace console {

enum class RawMode : std::uint8_t {
  // For the screen: no signals from keys, no output processing, so every key, Ctrl-C, Ctrl-S
  // and Ctrl-Z included, reaches the program as bytes.
  kScreen,
  // For plain text written on the terminal: a line feed still makes a new line, and the
  // terminal's suspend key (Ctrl-Z) still stops the program where there is job control; the
  // other keys, Ctrl-C included, reach it as bytes.
  kLines,
};

// Saves the settings of the terminal on `fd` (the first call only: later calls switch back to
// raw mode after a child program or a stop) and switches it to raw mode: no echo, no line
// editing, no flow control, and what `mode` says. False when `fd` is not a terminal.
bool EnterRawMode(int fd, RawMode mode = RawMode::kScreen);

// Puts back the settings saved by EnterRawMode; nothing when the terminal is not in raw mode.
// Safe in a signal handler.
void RestoreTerminalMode();

// Installs the signal handlers of the terminal back end. SIGWINCH, SIGINT, SIGHUP, SIGTERM and
// SIGQUIT become events of the port (a signal ignored when the program started stays ignored,
// as under nohup). SIGTSTP puts the terminal back in the mode it was found in and stops the
// program, unless the terminal is not the program's controlling terminal (no job control: no
// shell could continue it), when it does nothing; once continued in the foreground (at once, or at
// a later SIGCONT when continued in the background) the terminal goes raw again and the port
// reports it resumed. While the program waits for the foreground, writes are dropped, so that it
// never fights the shell. SIGPIPE is ignored (dossupport::IgnoreBrokenPipes), so that a vanished
// reader shows as a failed write. A crash signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT)
// restores the terminal mode and then takes its default course.
void InstallTerminalSignals();

// For a program that is in raw mode without the handlers above: SIGTERM, SIGHUP and SIGQUIT
// (unless ignored) and the crash signals restore the terminal mode and then take their default
// course; SIGTSTP restores it and stops the program, which takes raw mode back once continued
// in the foreground. A handler installed later (the plain console's for SIGHUP, which quits by
// the program's own path) takes the signal's place.
void RestoreTerminalOnSignals();

// True once after the program, stopped, has been continued in the foreground and has taken the
// terminal back: what the terminal shows is not known.
bool TakeResumed();

// A monotonic clock in milliseconds.
std::int64_t MonotonicMs();

// Ends the process as `signal` would have, the program having done its own ending.
[[noreturn]] void ReRaise(int signal);

// The end of the unit of terminal output (character, multi-byte character, escape sequence)
// in which `offset` falls: `offset` itself when a unit ends there. `bytes` begins with a unit.
std::size_t SequenceBoundary(std::string_view bytes, std::size_t offset);

// Writes wait for the terminal and for the signals together; once the program is ending (a
// break, typed or sent, SIGTERM or SIGQUIT) they no longer wait: a write the terminal cannot
// take at once is cut short at the end of a sequence (what cannot be ended so is discarded
// from the terminal's queue) and fails. Keys typed while a write waits are kept for Read.
//
// As the program's interruption, the port lets a wait for another process watch the same
// signals and the terminal's keys: the keys it reads then are kept for Read too, and a break
// among them, an ending signal, or a hang-up (with kWindingUpLimit for the quit path) ends the
// wait.
class PosixTerminalPort : public TerminalPort, public dossupport::Interruption {
 public:
  PosixTerminalPort(int inputFd, int outputFd);
  ~PosixTerminalPort() override;
  PosixTerminalPort(const PosixTerminalPort&) = delete;
  PosixTerminalPort& operator=(const PosixTerminalPort&) = delete;

  bool Write(std::string_view bytes) override;
  ReadResult Read(std::string& bytes, int timeoutMs, std::int64_t& arrivedMs) override;
  TerminalSize Size() override;
  TerminalEvents TakeEvents() override;
  void Suspend() override;
  std::optional<std::uint8_t> SuspendKey() const override;
  std::int64_t NowMs() override;
  std::string FailureText() const override { return failure_; }

  void BreakTyped() override { ending_ = true; }

  // Whether input the port holds (typed while it waited) holds the break key, in whatever form
  // the terminal sends it: `bytes` arrived at `arrivedMs`, and follow the input held before them
  // unless they are the `first`. Without a test, only the break key's byte counts.
  using BreakAhead =
      std::function<bool(std::string_view bytes, std::int64_t arrivedMs, bool first)>;
  void WatchHeldInputForBreaks(BreakAhead test);

  void Watch(std::vector<pollfd>& fds, bool keys) override;
  std::optional<dossupport::WaitClock::time_point> Limit(bool keys) override;

 private:
  // Reads what has been typed and keeps it for Read; false once the input has ended or failed.
  bool HoldTypedInput();
  // Takes in what the terminal has without waiting, keeping it for Read.
  void TakeWaitingInput();
  // What a failed read means, from its errno; sets the failure text.
  ReadResult ReadResultOf(int error);
  // True once the program is ending: writes no longer wait.
  bool Ending() const;
  // Looks at typed bytes for the break.
  void NoteInput(std::string_view bytes);
  // One write that does not wait; the result and errno of write().
  ssize_t WriteNow(std::string_view bytes);
  // Waits until the terminal takes bytes, a signal comes or a key is typed (kept for Read,
  // while `watchInput`); false when the program is ending.
  bool WaitWritable(bool& watchInput);
  // Writes `rest`, the end of a sequence cut short, waiting briefly; discards the terminal's
  // queue when it cannot.
  void FinishUnit(std::string_view rest);

  int inputFd_;
  int outputFd_;
  int writeFd_;  // the terminal opened again non-blocking, or outputFd_
  bool ending_ = false;
  // What was typed while a write or another process was waited for, as it arrived.
  struct HeldInput {
    std::int64_t arrivedMs;
    std::string bytes;
  };
  std::deque<HeldInput> inputHeld_;
  std::size_t inputHeldBytes_ = 0;
  bool inputGone_ = false;  // its end or failure seen while waiting: met again by Read
  BreakAhead breakAhead_;
  int wakeRead_ = -1;    // a signal handler writes a byte to the other end of this pipe
  bool hungUp_ = false;  // the terminal has hung up (SIGHUP, or the end of its input)
  std::optional<dossupport::WaitClock::time_point> windingUpUntil_;
  std::string failure_;
};

}  // namespace console
