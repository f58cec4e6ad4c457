#include "console/plain_console.h"

#include <unistd.h>

#include <memory>
#include <string>

#include "console/fd_keys.h"
#include "console/plain_output.h"
#include "console/program_exit.h"
#include "dossupport/fd_io.h"
#include "dossupport/interruption.h"

namespace console {
namespace {

struct FdWriter {
  int fd;
  std::string failure;

  bool operator()(std::string_view bytes) {
    const dossupport::WriteResult result = dossupport::WriteAll(fd, bytes);
    if (!result.ok()) {
      failure = result.Text();
    }
    return result.ok();
  }
};

}  // namespace

bool StandardStreamsAreTerminals() {
  return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
}

int RunPlainConsole(const std::function<int(Console&)>& body, const PlainConsoleOptions& options) {
  // A closed reader must show up as a failed write (the run-time error), not kill the process.
  dossupport::IgnoreBrokenPipes();
  FdKeySource::CatchInterrupts();

  auto writer = std::make_shared<FdWriter>(FdWriter{STDOUT_FILENO, {}});
  PlainOutput output([writer](std::string_view bytes) { return (*writer)(bytes); },
                     [writer] { return writer->failure; });
  if (options.onTerminal) {
    output.ShowOnTerminal();
  }
  FdKeySource keys(STDIN_FILENO);
  if (options.onTerminal) {
    // Someone typing: a Ctrl-C ends a wait for another process at once.
    keys.WatchKeysWhileWaiting();
  }
  const dossupport::ScopedInterruption interruption(keys);
  Console console(output, keys);
  // A break flushes what it wrote itself; after a run-time error what was written still goes
  // out, ahead of the message on standard error.
  SetExitRoutine([&output, &options] {
    output.SendHeld();
    if (options.atExit) {
      options.atExit();
    }
  });
  return RunProgram([&] {
    const int exitCode = body(console);
    if (!output.Finish()) {
      RaiseRunTimeError(kRunTimeErrorWriteFault, "console output failed", writer->failure);
    }
    return exitCode;
  });
}

}  // namespace console
