// A program run in a tmux server of the test's own (its socket in the test's temporary
// directory): a second real terminal emulator beside the one of pty_session.h. Tests send keys,
// resize the window, read the pane's rows and cursor, and kill the session.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace console {

class TmuxSession {
 public:
  // A server of its own for each `name`: one that was just killed may still be going away.
  explicit TmuxSession(const std::string& name);
  ~TmuxSession();  // kills the server and what runs in it
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  static bool Installed();

  // What a tmux command prints.
  std::string Run(const std::string& command) const;

  // Starts `command` (a shell command line) in a new session of `columns` x `rows`.
  void Start(const std::string& command, int columns = 80, int rows = 25) const;
  // The process the pane runs (the shell of `command`, or what it executed).
  pid_t PanePid() const;
  // The pane's rows, trailing blanks taken off, one a line.
  std::string Capture() const;
  // Until `done` holds of what Capture() gives (true), or `timeout` passes (false); `shown`
  // receives the last capture.
  bool WaitUntil(const std::function<bool(const std::string&)>& done, std::string& shown,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::string socket_;
};

}  // namespace console
