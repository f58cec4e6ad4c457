#include "console/terminal/terminal_console.h"

#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/program_exit.h"
#include "console/terminal/plain_console.h"
#include "console/terminal/posix_terminal.h"
#include "console/terminal/terminal_io.h"
#include "console/terminal/terminfo.h"
#include "dossupport/fd_io.h"
#include "dossupport/interruption.h"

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

// `text` as it may be written on a terminal: printable ASCII as it is, a backslash doubled, any
// other byte as \xHH. A control sequence in TERM would otherwise act on the terminal.
std::string Printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto code = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (code >= 0x20 && code < 0x7F) {
      out += c;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[code >> 4];
      out += kHex[code & 0xF];
    }
  }
  return out;
}

// Takes the description of the terminal that TERM names into `terminal`, when there is one;
// empty when the screen can be painted on it, otherwise why not.
std::string DescribeTerminal(TerminalCapabilities& terminal) {
  const char* name = std::getenv("TERM");
  if (name == nullptr || *name == '\0') {
    return "TERM is not set";
  }
  std::string why;
  if (std::optional<TerminalCapabilities> read = ReadTerminfo(name, why)) {
    terminal = std::move(*read);
    if (terminal.CanPaint()) {
      return {};
    }
    why = "cannot place the cursor";
  }
  return "TERM=" + Printable(name) + ": " + why;
}

// The plain-text dialogue on a terminal that cannot show the screen. The terminal is put in raw
// mode for lines (RawMode::kLines): the console echoes what is typed and does the line editing
// itself, as with any input, so the terminal's own echo would show every line twice, and its
// own line editing would keep the keys of line input from the program.
int RunPlainConsoleOnTerminal(const std::function<int(Console&)>& body,
                              const std::vector<std::string>& keys) {
  if (!EnterRawMode(STDIN_FILENO, RawMode::kLines)) {
    return RunPlainConsole(body);
  }
  RestoreTerminalOnSignals();
  const int exitCode =
      RunPlainConsole(body, {LocaleCharset(), keys, TakeResumed, RestoreTerminalMode});
  RestoreTerminalMode();
  return exitCode;
}

}  // namespace

int RunTerminalConsole(const std::function<int(Console&)>& body) {
  if (!isatty(STDIN_FILENO)) {
    return RunPlainConsole(body);
  }
  TerminalCapabilities terminal;
  if (const std::string problem = DescribeTerminal(terminal); !problem.empty()) {
    WriteNotice(problem + "; the dialogue runs as plain text.");
    return RunPlainConsoleOnTerminal(body, terminal.keys);
  }
  if (!EnterRawMode(STDIN_FILENO)) {
    return RunPlainConsole(body);
  }
  InstallTerminalSignals();
  const Charset charset = LocaleCharset();
  PosixTerminalPort port(STDIN_FILENO, STDOUT_FILENO);
  TerminalOutput output(port, charset, terminal);
  TerminalKeys keys(port, charset, output);
  keys.DeclareKeys(terminal.keys);
  port.WatchHeldInputForBreaks([&keys](std::string_view bytes, std::int64_t arrivedMs, bool first) {
    return keys.BreakAhead(bytes, arrivedMs, first);
  });
  Console console(output, keys);
  // Waits for other processes give up as the port's signals and the typed keys say.
  ScreenWaits waits(port, keys);
  const dossupport::ScopedInterruption interruption(waits);
  activeOutput = &output;
  // What is said outside the screen comes below it once the terminal is as it was.
  HoldNotices();
  SetExitRoutine([&output] {
    output.Finish();
    RestoreTerminalMode();
    activeOutput = nullptr;
    ReleaseNotices();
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
