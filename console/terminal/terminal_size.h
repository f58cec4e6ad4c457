// The size of the terminal's window, which the port reads and the painter paints for.
#pragma once

namespace console {

// Columns and rows of the terminal; 0 means not known, painted as if the screen fitted.
struct TerminalSize {
  int columns = 0;
  int rows = 0;
  bool operator==(const TerminalSize&) const = default;
};

}  // namespace console
