// The console on a real terminal: raw mode, the painter and the key decoder over standard input
// and output, with the terminal restored on every way out.
#pragma once

#include <functional>

#include "console/console.h"

namespace console {

// Runs `body` on the terminal of file descriptors 0 and 1 and returns its exit code (through
// RunProgram, so a break or an I/O failure ends it the same way). The terminal is left in the
// mode it was found in, showing the last screen with its cursor where the model's cursor is. A
// SIGTERM or SIGQUIT ends the program at its next key wait or write, and the process then ends
// by that signal; a SIGHUP, like a closed terminal, ends its input, so it leaves by its quit
// path with nothing more written. The terminal's terminfo entry (TERM) says what may be sent.
// Falls back to RunPlainConsole when standard input is not a terminal, and, after a one-line
// notice on standard error, when TERM is not set, names no known terminal or one that cannot
// place its cursor: the plain dialogue then runs on the terminal, which echoes nothing itself
// and is left in the mode it was found in on every way out.
int RunTerminalConsole(const std::function<int(Console&)>& body);

// Around a child program that shares the terminal: HandTerminalToChild shows what has been
// drawn and gives the terminal back in the mode it was found in, with the signal dispositions
// the program found; TakeTerminalBack takes it again and repaints the whole screen, since the
// child may have written anything. Neither does anything when no terminal console runs.
void HandTerminalToChild();
void TakeTerminalBack();

}  // namespace console
