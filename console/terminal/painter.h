// Turns the screen the terminal shows and the screen the program wants into the bytes that take
// the terminal from one to the other, in the sequences the terminal's description gives. It
// does no I/O: the terminal back end writes what it returns. The screen is drawn on the
// terminal's top-left 80x25 area with absolute cursor positioning; only cells that changed are
// sent, a scrolled screen is scrolled rather than redrawn where the terminal can scroll, and the
// terminal cursor ends where the model's cursor is. Every change of size clears the terminal
// and draws the whole screen again. A terminal smaller than the screen gets one line naming
// the size needed and its size instead.
#pragma once

#include <string>
#include <vector>

#include "console/screen_model.h"
#include "console/terminal/cp437.h"
#include "console/terminal/terminal_capabilities.h"
#include "console/terminal/terminal_size.h"

namespace console {

// What the terminal shows, as far as the painter knows.
struct ShownPicture {
  enum class Kind : std::uint8_t {
    kUnknown,      // nothing known (the first paint, after a child program, after a failure)
    kScreen,       // `screen`, cells and cursor
    kSizeMessage,  // the too-small message for `size`
  };
  Kind kind = Kind::kUnknown;
  ScreenModel screen;
  TerminalSize size;  // the terminal's size when it was painted
};

// True when the terminal can show the whole screen.
bool ScreenFits(TerminalSize size);

// The bytes that make the terminal show `wanted`, given that it shows `shown`; `shown` is
// updated to what the terminal shows after them. Empty when nothing changed. `terminal` must
// be able to paint (TerminalCapabilities::CanPaint).
std::string Paint(ShownPicture& shown, const ScreenModel& wanted, TerminalSize size,
                  const Charset& charset, const TerminalCapabilities& terminal = AnsiTerminal());

// The screen as lines of text, for a terminal too small to show it when the program ends: the
// terminal cleared, then the rows down to the cursor's, each without its trailing blanks and
// ended by a line end, and the cursor's row as far as the cursor. The terminal wraps long
// lines itself, and what follows (the shell's prompt) comes where the cursor is.
std::string ScreenAsLines(const ScreenModel& screen, TerminalSize size, const Charset& charset,
                          const TerminalCapabilities& terminal = AnsiTerminal());

// The lines shown on a terminal too small for the screen: the size needed and the terminal's
// size (or on a terminal too narrow for that, as much of "80x25 needed" as fits), then, where
// there is a second row, what to do about it: enlarge the window or quit with Ctrl-C, each cut
// to the width. They leave the last column empty.
std::vector<std::string> SizeMessage(TerminalSize size);

}  // namespace console
