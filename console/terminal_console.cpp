#include "console/terminal_console.h"

#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <string>
#include <string_view>

#include "console/plain_console.h"
#include "console/posix_terminal.h"
#include "console/program_exit.h"
#include "console/terminal_io.h"

namespace console {
namespace {

TerminalOutput* activeOutput = nullptr;

// The character set of the user's locale. The program's own locale stays "C": only the
// question is asked.
Charset LocaleCharset() {
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  const std::string previous = current != nullptr ? current : "C";
  std::setlocale(LC_CTYPE, "");
  const bool utf8 = std::string_view(nl_langinfo(CODESET)) == "UTF-8";
  std::setlocale(LC_CTYPE, previous.c_str());
  return utf8 ? Charset::kUtf8 : Charset::kAscii;
}

}  // namespace

int RunTerminalConsole(const std::function<int(Console&)>& body) {
  if (!EnterRawMode(STDIN_FILENO))
    return RunPlainConsole(body);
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
  if (keys.terminatedBy() != 0)
    ReRaise(keys.terminatedBy());
  return exitCode;
}

void HandTerminalToChild() {
  if (activeOutput == nullptr)
    return;
  activeOutput->Flush();
  RestoreTerminalMode();
  ReleaseSignalsForChild();
}

void TakeTerminalBack() {
  if (activeOutput == nullptr)
    return;
  ReclaimSignalsAfterChild();
  EnterRawMode(STDIN_FILENO);
  activeOutput->Invalidate();
  activeOutput->Flush();
}

const ScreenModel* TerminalScreenModel() {
  return activeOutput != nullptr ? &activeOutput->screen() : nullptr;
}

}  // namespace console
