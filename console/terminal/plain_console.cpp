#include "console/terminal/plain_console.h"

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "console/plain_output.h"
#include "console/program_exit.h"
#include "console/terminal/fd_keys.h"
#include "dossupport/fd_io.h"
#include "dossupport/interruption.h"

namespace console {
namespace {

struct FdWriter {
  int fd;
  std::optional<Charset> terminal;  // the character set the text is sent in; none: as it is
  std::string failure;

  bool operator()(std::string_view bytes) {
    std::string converted;
    if (terminal) {
      // Code page 437 beyond ASCII as the terminal's characters; what is ASCII (the text's line
      // ends and rub-outs among it) goes as it is.
      for (const char c : bytes) {
        const auto code = static_cast<std::uint8_t>(c);
        if (code < 0x80) {
          converted += c;
        } else {
          converted += terminal->Glyph(code);
        }
      }
      bytes = converted;
    }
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
  FdKeySource::CatchSignals();

  auto writer = std::make_shared<FdWriter>(FdWriter{STDOUT_FILENO, options.terminal, {}});
  PlainOutput output([writer](std::string_view bytes) { return (*writer)(bytes); },
                     [writer] { return writer->failure; });
  std::optional<FdKeySource> keys;
  if (options.terminal) {
    output.ShowOnTerminal();
    keys.emplace(STDIN_FILENO, *options.terminal, [&output, &options] {
      if (options.resumed && options.resumed()) {
        output.ShowLineAgain();  // a failure shows at the program's next write
      }
    });
    keys->DeclareKeys(options.keys);
    // Someone typing: a Ctrl-C ends a wait for another process at once.
    keys->WatchKeysWhileWaiting();
  } else {
    keys.emplace(STDIN_FILENO);
  }
  // A hang-up ends the input, and the program leaves by its quit path writing nothing more: its
  // reader has most likely gone with the terminal, and a failed write would end the program
  // before it has closed its file.
  keys->OnHangUp([&output] { output.MarkGone(); });
  const dossupport::ScopedInterruption interruption(*keys);
  Console console(output, *keys);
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
