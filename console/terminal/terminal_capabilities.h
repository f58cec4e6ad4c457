// What a terminal can be told, as the painter needs it: plain strings, each ready to send, read
// once from the terminal's description (terminfo.h) or made by hand in tests. A capability the
// terminal lacks is empty and never sent. Sequences that take numbers are held expanded for
// every value the painter uses (the columns, the rows it scrolls by), so that painting needs no
// terminal library; the cursor's 2,000 positions are made as the painter first asks for each,
// since making them all would cost the program's start-up more than the rest of it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "console/screen_model.h"

namespace console {

struct TerminalCapabilities {
  // Cursor addressing (cup): makes the sequence that puts the cursor on a cell of the 80x25 area
  // (row and column counted from 1). Empty when the terminal cannot place its cursor.
  std::function<std::string(int row, int column)> cursorTo;
  // The column on the cursor's row (hpa), for columns 1 to 80; empty when lacking.
  std::vector<std::string> columnAt;
  std::string clearScreen;      // clear: erase everything, cursor home
  std::string clearToEnd;       // ed: erase from the cursor to the end of the screen
  std::string eraseLineEnd;     // el
  std::string resetAttributes;  // sgr0
  std::string carriageReturn;   // cr
  std::string cursorDown;       // cud1: one row down, never used on the last row
  std::string cursorLeft;       // cub1
  std::string scrollUp;         // ind: on the last row, scrolls the screen up one row
  // Scrolling up by 1 to 24 rows at once (indn); empty when lacking.
  std::vector<std::string> scrollUpBy;

  // The modes the painter assumes, which an earlier program may have left otherwise; each empty
  // when the description has no sequence for it.
  // The scroll region (csr) from row `top` to row `bottom`, counted from 1; empty when lacking.
  // A region that takes in every row also makes origin mode address the whole screen.
  std::function<std::string(int top, int bottom)> scrollRegion;
  std::string insertOff;     // rmir: characters written replace what is there
  std::string autoMargins;   // smam where the description says the terminal wraps (am), else rmam
  std::string cursorNormal;  // cnorm: the cursor visible, as usual
  std::string keypadLocal;   // rmkx: the keypad sends its characters, not application sequences
  // The keys sent as plain characters again, where a program may have had the terminal send
  // them in the keyboard protocols (the kitty keyboard protocol's flags popped, xterm's
  // modifyOtherKeys reset); empty for a terminal of no such kind.
  std::string keysPlain;

  // The escape sequences the description says the terminal's keys send, which the key decoder
  // takes whole whatever their last byte (rxvt-unicode's Shift-End, ESC [ 8 $).
  std::vector<std::string> keys;

  // What puts a terminal of `rows` rows (0: not known, and the scroll region is left alone)
  // in those modes. A scroll region moves the cursor to its home.
  std::string UsualModes(int rows) const;

  // What the painter cannot do without: place the cursor and clear the screen.
  bool CanPaint() const {
    return cursorTo != nullptr && !(clearScreen.empty() && clearToEnd.empty());
  }
  // The cursor to `column`, `row` of the 80x25 area, counted from 1: made by `cursorTo` the
  // first time, then kept.
  const std::string& CursorAt(int row, int column) const;

 private:
  mutable std::vector<std::string> madeCursorAt_;  // by cell, row by row; empty: not made yet
};

// An ANSI terminal as xterm describes itself: the description used where none is given.
const TerminalCapabilities& AnsiTerminal();

}  // namespace console
