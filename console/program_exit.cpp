#include "console/program_exit.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace console {
namespace {

std::function<void()>& ExitRoutine() {
  static std::function<void()> routine;
  return routine;
}

}  // namespace

void RaiseRunTimeError(int code, std::string_view what, std::string_view why) {
  std::string message = "Runtime error " + std::to_string(code) + ": " + std::string(what);
  if (!why.empty()) {
    message += ": " + std::string(why);
  }
  throw ProgramEnd{code, message};
}

void SetExitRoutine(std::function<void()> routine) {
  ExitRoutine() = std::move(routine);
}

void RunExitRoutine() {
  // Taken out before it runs, so that an exit from inside the routine does not run it again.
  std::function<void()> routine = std::exchange(ExitRoutine(), nullptr);
  if (routine) {
    routine();
  }
}

int RunProgram(const std::function<int()>& body) {
  int exitCode = 0;
  try {
    exitCode = body();
  } catch (const ProgramEnd& end) {
    RunExitRoutine();
    if (!end.message.empty()) {
      std::fprintf(stderr, "%s\n", end.message.c_str());
    }
    return end.exitCode;
  }
  RunExitRoutine();
  return exitCode;
}

void ExitProgram(int exitCode) {
  RunExitRoutine();
  std::fflush(nullptr);
  std::_Exit(exitCode);
}

}  // namespace console
