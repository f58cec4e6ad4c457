// The terminal on file descriptors: its raw mode, the signals that concern it, and the port
// that reads and writes it. Every way out restores the mode the terminal was found in.
#pragma once

#include <string>

#include "console/terminal_port.h"

namespace console {

// Saves the settings of the terminal on `fd` (the first call only: later calls switch back to
// raw mode after a child program) and switches it to raw mode: no echo, no line editing, no
// signals from keys, no flow control, no output processing, so every key, Ctrl-C, Ctrl-S and
// Ctrl-Z included, reaches the program as bytes. False when `fd` is not a terminal. With
// `keepOutputProcessing` the terminal still turns a line feed written into a new line, for
// plain text written on it.
bool EnterRawMode(int fd, bool keepOutputProcessing = false);

// Puts back the settings saved by EnterRawMode; nothing when the terminal is not in raw mode.
// Safe in a signal handler.
void RestoreTerminalMode();

// Installs the signal handlers of the terminal back end. SIGWINCH, SIGINT, SIGHUP, SIGTERM and
// SIGQUIT become events of the port (a signal ignored when the program started stays ignored,
// as under nohup). SIGPIPE is ignored (dossupport::IgnoreBrokenPipes), so that a vanished reader
// shows as a failed write. A
// crash signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) restores the terminal mode and then
// takes its default course.
void InstallTerminalSignals();

// For a program that is in raw mode without the handlers above: SIGTERM, SIGHUP and SIGQUIT
// (unless ignored) and the crash signals restore the terminal mode and then take their default
// course.
void RestoreTerminalOnSignals();

// Ends the process as `signal` would have, the program having done its own ending.
[[noreturn]] void ReRaise(int signal);

class PosixTerminalPort : public TerminalPort {
 public:
  PosixTerminalPort(int inputFd, int outputFd);
  ~PosixTerminalPort() override;
  PosixTerminalPort(const PosixTerminalPort&) = delete;
  PosixTerminalPort& operator=(const PosixTerminalPort&) = delete;

  bool Write(std::string_view bytes) override;
  ReadResult Read(std::string& bytes, int timeoutMs) override;
  TerminalSize Size() override;
  TerminalEvents TakeEvents() override;
  std::int64_t NowMs() override;
  std::string FailureText() const override { return failure_; }

 private:
  // What a failed read means, from its errno; sets the failure text.
  ReadResult ReadResultOf(int error);

  int inputFd_;
  int outputFd_;
  int wakeRead_ = -1;  // a signal handler writes a byte to the other end of this pipe
  std::string failure_;
};

}  // namespace console
