/*
 * Builds the strings sent to a terminal: cursor positions made on demand and kept, the sequence
 * that resets its modes, and a hand-made ANSI description built once and shared.
 */
#include "console/terminal/terminal_capabilities.h"

namespace console {

const std::string& TerminalCapabilities::CursorAt(int row, int column) const {
  if (madeCursorAt_.empty()) {
    madeCursorAt_.resize(std::size_t{kScreenRows} * std::size_t{kScreenColumns});
  }
  // Row 2, column 1 is index 80, and row 25, column 80 is 1999, the last; nothing here checks the
  // range. The table is never resized once filled, so returned references stay good while the
  // object is neither assigned to nor destroyed.
  std::string& made =
      madeCursorAt_[static_cast<std::size_t>((row - 1) * kScreenColumns + column - 1)];
  if (made.empty()) {
    made = cursorTo(row, column);
  }
  return made;
}

std::string TerminalCapabilities::UsualModes(int rows) const {
  std::string out;
  // The ANSI description below sets no scroll region or mode strings, so for it the result is
  // empty.
  if (scrollRegion && rows > 0) {
    out += scrollRegion(1, rows);
  }
  return out + insertOff + autoMargins + cursorNormal + keypadLocal + keysPlain;
}

const TerminalCapabilities& AnsiTerminal() {
  static const TerminalCapabilities ansi = [] {
    // Each text is moved in: assigning a literal trips a false warning of GCC 12 (-Wrestrict).
    TerminalCapabilities c;
    c.cursorTo = [](int row, int column) {
      std::string sequence = "\x1b[";
      sequence.append(std::to_string(row)).append(";").append(std::to_string(column));
      return sequence.append("H");
    };
    for (int column = 1; column <= kScreenColumns; ++column) {
      c.columnAt.push_back("\x1b[" + std::to_string(column) + "G");
    }
    // Entry n - 1 scrolls by n rows, stopping at 24.
    for (int lines = 1; lines < kScreenRows; ++lines) {
      c.scrollUpBy.push_back("\x1b[" + std::to_string(lines) + "S");
    }
    c.clearScreen = std::string("\x1b[H\x1b[2J");
    c.clearToEnd = std::string("\x1b[J");
    c.eraseLineEnd = std::string("\x1b[K");
    c.resetAttributes = std::string("\x1b[0m");
    c.carriageReturn = std::string("\r");
    c.cursorDown = std::string("\n");
    c.cursorLeft = std::string("\b");
    c.scrollUp = std::string("\n");
    return c;
  }();
  return ansi;
}

}  // namespace console
