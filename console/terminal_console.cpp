#include "console/terminal_console.h"

#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <string_view>

#include "console/plain_console.h"
#include "console/posix_terminal.h"
#include "console/program_exit.h"
#include "console/terminal_io.h"
#include "dossupport/fd_io.h"

namespace console {
namespace {

TerminalOutput* activeOutput = nullptr;

// The character set of the user's locale. The program's own locale stays "C": only the
// question is asked. A locale that is named but not installed is judged by the code set in its
// name, since the terminal follows the name, not what this machine has installed.
Charset LocaleCharset() {
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  const std::string previous = current != nullptr ? current : "C";
  std::string codeset = CodesetOfLocaleName("C");
  if (std::setlocale(LC_CTYPE, "") != nullptr) {
    codeset = nl_langinfo(CODESET);
  } else {
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
      const char* name = std::getenv(variable);
      if (name != nullptr && *name != '\0') {
        codeset = CodesetOfLocaleName(name);
        break;
      }
    }
  }
  std::setlocale(LC_CTYPE, previous.c_str());
  return CharsetOfCodeset(codeset);
}

}  // namespace

int RunTerminalConsole(const std::function<int(Console&)>& body) {
  if (!EnterRawMode(STDIN_FILENO)) {
    return RunPlainConsole(body);
  }
  InstallTerminalSignals();
  const Charset charset = LocaleCharset();
  PosixTerminalPort port(STDIN_FILENO, STDOUT_FILENO);
  TerminalOutput output(port, charset);
  TerminalKeys keys(port, charset, output);
  Console console(output, keys);
  activeOutput = &output;
  SetExitRoutine([&output] {
    output.Finish();
    RestoreTerminalMode();
    activeOutput = nullptr;
  });
  const int exitCode = RunProgram([&] { return body(console); });
  activeOutput = nullptr;
  if (keys.terminatedBy() != 0) {
    ReRaise(keys.terminatedBy());
  }
  return exitCode;
}

void HandTerminalToChild() {
  if (activeOutput == nullptr) {
    return;
  }
  activeOutput->Flush();
  RestoreTerminalMode();
  // SIGPIPE as the program found it; the caught signals need nothing, as a child starts with
  // their default dispositions.
  dossupport::RestoreBrokenPipes();
}

void TakeTerminalBack() {
  if (activeOutput == nullptr) {
    return;
  }
  dossupport::IgnoreBrokenPipes();
  EnterRawMode(STDIN_FILENO);
  activeOutput->Invalidate();
  activeOutput->Flush();
}

}  // namespace console
