// The exact 80x25 text screen: cells of code page 437 bytes and a cursor, rows and columns
// counted from 1 at the top left. Writing past column 80 continues at once on the next row; a
// line feed or a wrap on row 25 scrolls the whole screen up one row. Screens are drawn and
// tested on this model; a terminal only shows it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace console {

inline constexpr int kScreenColumns = 80;
inline constexpr int kScreenRows = 25;

struct ScreenModel {
  std::array<std::array<char, kScreenColumns>, kScreenRows> cells = BlankCells();
  int cursorColumn = 1;
  int cursorRow = 1;

  static constexpr std::array<std::array<char, kScreenColumns>, kScreenRows> BlankCells() {
    std::array<std::array<char, kScreenColumns>, kScreenRows> blank{};
    for (auto& row : blank) {
      row.fill(' ');
    }
    return blank;
  }
  bool operator==(const ScreenModel&) const = default;
};

// Blanks every cell and puts the cursor at column 1 of row 1.
void ClearScreen(ScreenModel& screen);

// Moves the cursor; a position outside the screen is ignored and the cursor stays.
void MoveCursor(ScreenModel& screen, int column, int row);

// Puts each byte at the cursor and advances it. Every byte is a glyph: control codes are shown,
// not interpreted, since line ends have their own operation.
void WriteText(ScreenModel& screen, std::string_view text);

// Carriage return plus line feed.
void WriteLineEnd(ScreenModel& screen);
void CarriageReturn(ScreenModel& screen);
void LineFeed(ScreenModel& screen);

// Moves the cursor back one cell, to column 80 of the row above when it stands in column 1,
// and blanks that cell: how line input takes back an echoed character. No effect at row 1,
// column 1.
void EraseBack(ScreenModel& screen);

// The 80 cells of a row (1 to 25), trailing blanks included.
std::string RowText(const ScreenModel& screen, int row);

}  // namespace console
