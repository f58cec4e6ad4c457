// A program for the tests of the terminal back end: it runs the terminal console and obeys the
// commands typed at its "> " prompt (probe_commands.h), a child program running /bin/sh -c CMD
// with the terminal handed over.
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "console/terminal/terminal_console.h"
#include "console/testing/probe_commands.h"

extern char** environ;

namespace {

int RunChild(const std::string& command) {
  console::HandTerminalToChild();
  std::string shell = "/bin/sh";
  std::string flag = "-c";
  std::string text = command;
  char* argv[] = {shell.data(), flag.data(), text.data(), nullptr};
  pid_t pid = 0;
  int status = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0) {
    waitpid(pid, &status, 0);
  }
  console::TakeTerminalBack();
  return status;
}

}  // namespace

int main() {
  return console::RunTerminalConsole([](console::Console& console) {
    return console::RunProbe(console, {{}, RunChild});
  });
}
