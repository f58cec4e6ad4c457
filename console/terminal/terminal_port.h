// The terminal device as the terminal back end sees it: bytes out, bytes in with a timeout, its
// size and the signals that concern it. The POSIX implementation (posix_terminal.h) is the only
// one that touches a file descriptor; tests use a fake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/key_source.h"
#include "console/terminal/terminal_size.h"

namespace console {

enum class ReadResult : std::uint8_t {
  kBytes,        // bytes arrived
  kTimeout,      // nothing arrived in the time given
  kInterrupted,  // a signal came first: look at TakeEvents()
  kEnd,          // the terminal is gone (read returned 0 or EIO)
  kFailed,       // reading failed; FailureText() says why
};

// Signals received since the last look.
struct TerminalEvents {
  bool resized = false;      // SIGWINCH
  bool interrupted = false;  // SIGINT: the break key, sent from outside
  bool hungUp = false;       // SIGHUP: the terminal is gone, as when a read returns its end
  int terminateSignal = 0;   // SIGTERM or SIGQUIT: end the program
  bool resumed = false;      // stopped (Suspend, SIGTSTP) and continued in the foreground: what
                             // the terminal shows is not known
};

class TerminalPort {
 public:
  virtual ~TerminalPort() = default;

  // Writes all of `bytes`; false when the device did not take them.
  virtual bool Write(std::string_view bytes) = 0;
  // Waits up to `timeoutMs` (-1: without limit, 0: not at all) for input and appends what
  // arrived to `bytes`; `arrivedMs` receives when it arrived, on NowMs()'s clock. Input that came
  // while the port waited for something else (a write, another process) is given as it came, one
  // arrival a read, with its own time.
  virtual ReadResult Read(std::string& bytes, int timeoutMs, std::int64_t& arrivedMs) = 0;
  virtual TerminalSize Size() = 0;
  virtual TerminalEvents TakeEvents() = 0;
  // Stops the program as the terminal's suspend key would (Ctrl-Z), the terminal in the mode
  // it was found in meanwhile; returns once the program has been continued. Nothing for a
  // program without job control, which no shell could continue.
  virtual void Suspend() = 0;
  // The key that suspends the program: the terminal's own suspend character (stty susp), or
  // none when the terminal has none or the program has no job control.
  virtual std::optional<std::uint8_t> SuspendKey() const { return kCtrlZ; }
  // The break key has been read among the keys: the program is ending, and writes need no
  // longer wait for the terminal.
  virtual void BreakTyped() {}
  // A monotonic clock in milliseconds.
  virtual std::int64_t NowMs() = 0;
  virtual std::string FailureText() const = 0;
};

}  // namespace console
