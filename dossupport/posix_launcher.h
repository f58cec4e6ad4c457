// The program launcher of this platform: posix_spawn of the name exactly as given, the child's
// standard output and error collected through a pipe and handed on as they come. The wait for
// the child watches the current interruption (interruption.h): once the program is ending it
// asks the child to end and returns without it (EINTR), and a program that is ending starts no
// child at all.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "dossupport/command_runner.h"

namespace dossupport {

struct LauncherHooks {
  // Receives what the child writes on its standard output and error.
  std::function<void(std::string_view)> childOutput;
  // Run just before the child starts and just after it has ended (the terminal is handed to
  // the child and taken back here).
  std::function<void()> beforeChild;
  std::function<void()> afterChild;
  // Told of a program that could not be started: its name as given and the errno of why.
  std::function<void(const std::string& program, int error)> notRun;
};

class PosixLauncher : public ProgramLauncher {
 public:
  explicit PosixLauncher(LauncherHooks hooks) : hooks_(std::move(hooks)) {}
  std::int16_t Launch(const CommandPart& programName, const CommandPart& parameterText) override;

 private:
  LauncherHooks hooks_;
};

}  // namespace dossupport
