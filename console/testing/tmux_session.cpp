/*
 * Drives tmux through its command line, with the text a command prints as its only result: exit
 * statuses and error output are not passed on. The socket path built by the constructor ties Run,
 * and the methods built on it, to one server. Start must come before the pane is read or waited
 * on.
 */
#include "console/testing/tmux_session.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace console {

TmuxSession::TmuxSession(const std::string& name) {
  const char* temporary = std::getenv("TEST_TMPDIR");
  socket_ = std::string(temporary != nullptr ? temporary : "/tmp") + "/tmux-" +
            std::to_string(getpid()) + "-" + name;
}

TmuxSession::~TmuxSession() {
  Run("kill-server 2>/dev/null");
}

bool TmuxSession::Installed() {
  return std::system("tmux -V >/dev/null 2>&1") == 0;
}

std::string TmuxSession::Run(const std::string& command) const {
  // With /dev/null as configuration, the user's own tmux settings cannot change what tests see.
  const std::string line = "env -u TMUX tmux -S '" + socket_ + "' -f /dev/null " + command;
  std::string out;
  if (FILE* pipe = popen(line.c_str(), "r")) {
    char buffer[4096];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) {
      out.append(buffer, got);
    }
    pclose(pipe);
  }
  return out;
}

void TmuxSession::Start(const std::string& command, int columns, int rows) const {
  std::string quoted;
  for (const char c : command) {
    // A quote closes the quoted text, adds an escaped quote and reopens it: a'b becomes a'\''b.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  Run("new-session -d -x " + std::to_string(columns) + " -y " + std::to_string(rows) + " '" +
      quoted + "'");
}

pid_t TmuxSession::PanePid() const {
  // Empty output gives 0.
  return static_cast<pid_t>(std::atoi(Run("display-message -p '#{pane_pid}'").c_str()));
}

std::string TmuxSession::Capture() const {
  std::istringstream pane(Run("capture-pane -p"));
  std::string shown;
  for (std::string row; std::getline(pane, row);) {
    // On an all-blank row npos + 1 wraps to 0, erasing everything.
    shown += row.erase(row.find_last_not_of(' ') + 1) + "\n";
  }
  return shown;
}

bool TmuxSession::WaitUntil(const std::function<bool(const std::string&)>& done, std::string& shown,
                            std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Even a zero timeout gets one capture.
  do {
    shown = Capture();
    if (done(shown)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace console
