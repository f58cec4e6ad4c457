/*
 * Builds the sequences of an ANSI terminal once, on first use, and lends out that one object for
 * the rest of the program.
 */
#include "console/terminal_capabilities.h"

namespace console {

const TerminalCapabilities& AnsiTerminal() {
  static const TerminalCapabilities ansi = [] {
    TerminalCapabilities c;
    // Stored row by row: row r, column c is entry (r - 1) * kScreenColumns + c - 1.
    for (int row = 1; row <= kScreenRows; ++row) {
      for (int column = 1; column <= kScreenColumns; ++column) {
        c.cursorAt.push_back("\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H");
      }
    }
    for (int column = 1; column <= kScreenColumns; ++column) {
      c.columnAt.push_back("\x1b[" + std::to_string(column) + "G");
    }
    // Entry n - 1 scrolls by n lines.
    for (int lines = 1; lines < kScreenRows; ++lines) {
      c.scrollUpBy.push_back("\x1b[" + std::to_string(lines) + "S");
    }
    c.clearScreen = "\x1b[H\x1b[2J";
    c.clearToEnd = "\x1b[J";
    c.eraseLineEnd = "\x1b[K";
    c.resetAttributes = "\x1b[0m";
    c.carriageReturn = "\r";
    c.cursorDown = "\n";
    c.cursorLeft = "\b";
    c.scrollUp = "\n";
    return c;
  }();
  return ansi;
}

}  // namespace console
