/*
 * Leaves the cursor on a real cell after every call, by refusing, wrapping or scrolling, so cells
 * can be indexed by cursor minus one without a check.
 */
#include "console/screen_model.h"

#include <algorithm>

namespace console {

void ClearScreen(ScreenModel& screen) {
  screen.cells = ScreenModel::BlankCells();
  screen.cursorColumn = 1;
  screen.cursorRow = 1;
}

void MoveCursor(ScreenModel& screen, int column, int row) {
  if (column < 1 || column > kScreenColumns || row < 1 || row > kScreenRows) {
    return;
  }
  screen.cursorColumn = column;
  screen.cursorRow = row;
}

void CarriageReturn(ScreenModel& screen) {
  screen.cursorColumn = 1;
}

void LineFeed(ScreenModel& screen) {
  if (screen.cursorRow < kScreenRows) {
    ++screen.cursorRow;
    return;
  }
  // Row 2 lands in row 1 and so on up, which leaves row 25 as a duplicate until it is blanked. The
  // cursor keeps its row and column.
  std::move(screen.cells.begin() + 1, screen.cells.end(), screen.cells.begin());
  screen.cells.back().fill(' ');
}

void WriteLineEnd(ScreenModel& screen) {
  CarriageReturn(screen);
  LineFeed(screen);
}

void WriteText(ScreenModel& screen, std::string_view text) {
  for (const char c : text) {
    screen.cells[static_cast<std::size_t>(screen.cursorRow - 1)]
                [static_cast<std::size_t>(screen.cursorColumn - 1)] = c;
    // A byte put in column 80 makes the column 81, so the wrap must come before the next byte is
    // stored.
    if (++screen.cursorColumn > kScreenColumns) {
      WriteLineEnd(screen);
    }
  }
}

void EraseBack(ScreenModel& screen) {
  if (screen.cursorColumn > 1) {
    --screen.cursorColumn;
  } else if (screen.cursorRow > 1) {
    --screen.cursorRow;
    screen.cursorColumn = kScreenColumns;
  } else {
    return;
  }
  screen.cells[static_cast<std::size_t>(screen.cursorRow - 1)]
              [static_cast<std::size_t>(screen.cursorColumn - 1)] = ' ';
}

std::string RowText(const ScreenModel& screen, int row) {
  // The row is not checked: 0 or 26 would index outside the array.
  const auto& cells = screen.cells[static_cast<std::size_t>(row - 1)];
  return std::string(cells.begin(), cells.end());
}

}  // namespace console
