/*
 * Gives the program one way to end: a ProgramEnd thrown from deep inside the body unwinds to
 * RunProgram, which runs the exit routine, writes the message and returns the exit code.
 * ExitProgram instead ends the process on the spot. Notices go to standard error, or wait in a
 * list between HoldNotices and ReleaseNotices.
 */
#include "console/program_exit.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "dossupport/fd_io.h"

namespace console {
namespace {

// A static inside a function is built on first use, so it is ready however early a caller comes.
std::function<void()>& ExitRoutine() {
  static std::function<void()> routine;
  return routine;
}

std::string& ProgramName() {
  static std::string name;
  return name;
}

struct HeldNotices {
  bool holding = false;
  std::vector<std::string> lines;
};

HeldNotices& Held() {
  static HeldNotices held;
  return held;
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
    // The routine runs before the message is written, so output it sends comes out first.
    RunExitRoutine();
    if (!end.message.empty()) {
      WriteNotice(end.message);
    }
    return end.exitCode;
  }
  RunExitRoutine();
  return exitCode;
}

void SetProgramName(std::string_view name) {
  ProgramName() = name;
}

void WriteNotice(std::string_view text) {
  std::string line = ProgramName().empty() ? std::string() : ProgramName() + ": ";
  line.append(text);
  line += '\n';
  if (Held().holding) {
    Held().lines.push_back(std::move(line));
    return;
  }
  dossupport::WriteAll(STDERR_FILENO, line);  // best effort: there is nowhere else to say it
}

void HoldNotices() {
  Held().holding = true;
}

void ReleaseNotices() {
  HeldNotices& held = Held();
  // Holding ends before the lines are written, in the order they came.
  held.holding = false;
  for (const std::string& line : std::exchange(held.lines, {})) {
    dossupport::WriteAll(STDERR_FILENO, line);
  }
}

void ExitProgram(int exitCode) {
  RunExitRoutine();
  // _Exit runs no destructors or atexit functions and need not flush stdio, so the streams are
  // flushed here.
  std::fflush(nullptr);
  std::_Exit(exitCode);
}

}  // namespace console
