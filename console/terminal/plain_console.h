// The console over standard input and output when either is not a terminal: the whole dialogue
// runs from standard input and the screens are written as plain text (PlainOutput).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/terminal/cp437.h"

namespace console {

// True when standard input and standard output are both terminals.
bool StandardStreamsAreTerminals();

struct PlainConsoleOptions {
  // Standard input and output are a terminal that shows nothing of what is typed, whose
  // character set this is: the typed characters show as they come, and Backspace rubs them out
  // (PlainOutput::ShowOnTerminal); what is typed is read, and what is written is sent, in that
  // set, with the keys' escape sequences taken whole, as on the screen.
  std::optional<Charset> terminal;
  // On such a terminal, the escape sequences its description declares for its keys.
  std::vector<std::string> keys;
  // Asked whenever a signal came: true when the program has been continued after a stop, with
  // the terminal back. The line being typed is then shown again, prompt and all.
  std::function<bool()> resumed;
  // Runs on every way out after the output has gone, before the process ends.
  std::function<void()> atExit;
};

// Runs `body` on a plain-text console over file descriptors 0 and 1 and returns its exit code
// (through RunProgram, so a break or an I/O failure ends it the same way).
int RunPlainConsole(const std::function<int(Console&)>& body,
                    const PlainConsoleOptions& options = {});

}  // namespace console
