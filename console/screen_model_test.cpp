/*
 * Drives the screen model through its free functions and checks the cells and the cursor after
 * each step. Every test starts from its own blank screen, so none depends on another. The cases
 * gather at the edges: column 80, row 25, the home position and moves just outside the screen.
 */
#include "console/screen_model.h"

#include <gtest/gtest.h>

#include <string>

#include "console/testing/screen_rows.h"

namespace console {
namespace {

TEST(ScreenModelTest, StartsBlankWithTheCursorHome) {
  const ScreenModel screen;
  for (int row = 1; row <= kScreenRows; ++row) {
    EXPECT_EQ(RowText(screen, row), std::string(80, ' '));
  }
  EXPECT_EQ(screen.cursorColumn, 1);
  EXPECT_EQ(screen.cursorRow, 1);
}

TEST(ScreenModelTest, WritesAdvanceAndWrapAfterColumn80AtOnce) {
  ScreenModel screen;
  WriteText(screen, std::string(79, 'a'));
  EXPECT_EQ(screen.cursorColumn, 80);
  EXPECT_EQ(screen.cursorRow, 1);
  WriteText(screen, "b");  // the 80th column: the cursor moves on to the next row at once
  EXPECT_EQ(screen.cursorColumn, 1);
  EXPECT_EQ(screen.cursorRow, 2);
  WriteText(screen, "c");
  EXPECT_EQ(RowText(screen, 1), std::string(79, 'a') + "b");
  EXPECT_EQ(TrimmedRow(screen, 2), "c");
}

TEST(ScreenModelTest, LineEndIsCarriageReturnAndLineFeed) {
  ScreenModel screen;
  MoveCursor(screen, 30, 5);
  WriteText(screen, "xy");
  WriteLineEnd(screen);
  EXPECT_EQ(screen.cursorColumn, 1);
  EXPECT_EQ(screen.cursorRow, 6);
  // A full 80-column line followed by a line end leaves a blank row: the wrap already moved on.
  WriteText(screen, std::string(80, 'z'));
  WriteLineEnd(screen);
  // The 80 bytes fill row 6 and wrap to row 7, then the line end goes on to row 8.
  EXPECT_EQ(screen.cursorRow, 8);
}

TEST(ScreenModelTest, LineFeedOrWrapOnRow25ScrollsTheWholeScreen) {
  ScreenModel screen;
  for (int row = 1; row <= 25; ++row) {
    MoveCursor(screen, 1, row);
    WriteText(screen, "row " + std::to_string(row));
  }
  // "end" takes columns 75 to 77 and does not wrap, so the line end alone causes the first scroll.
  MoveCursor(screen, 75, 25);
  WriteText(screen, "end");
  WriteLineEnd(screen);
  EXPECT_EQ(TrimmedRow(screen, 1), "row 2");
  // "row 25" is 6 characters and 68 blanks follow, 74 in all, which puts "end" at column 75.
  EXPECT_EQ(TrimmedRow(screen, 24), "row 25" + std::string(68, ' ') + "end");
  EXPECT_EQ(TrimmedRow(screen, 25), "");
  EXPECT_EQ(screen.cursorRow, 25);
  EXPECT_EQ(screen.cursorColumn, 1);

  MoveCursor(screen, 80, 25);
  WriteText(screen, "W");  // a wrap on row 25 scrolls too
  EXPECT_EQ(TrimmedRow(screen, 1), "row 3");
  EXPECT_EQ(RowText(screen, 24).back(), 'W');
  EXPECT_EQ(screen.cursorRow, 25);
  EXPECT_EQ(screen.cursorColumn, 1);
}

TEST(ScreenModelTest, ClearBlanksAndHomes) {
  ScreenModel screen;
  WriteText(screen, "text");
  MoveCursor(screen, 10, 20);
  ClearScreen(screen);
  // Comparing whole models covers all cells and both cursor fields at once.
  EXPECT_EQ(screen, ScreenModel{});
}

TEST(ScreenModelTest, MovesOutsideTheScreenAreIgnored) {
  ScreenModel screen;
  MoveCursor(screen, 5, 6);
  // The first four cases each break one bound by one, and the last breaks both. The starting
  // position 5, 6 is not home, so a move that reset the cursor would show.
  const int cases[][2] = {{0, 1}, {81, 1}, {1, 0}, {1, 26}, {-3, 30}};
  for (const auto& c : cases) {
    MoveCursor(screen, c[0], c[1]);
    EXPECT_EQ(screen.cursorColumn, 5);
    EXPECT_EQ(screen.cursorRow, 6);
  }
  MoveCursor(screen, 80, 25);
  EXPECT_EQ(screen.cursorColumn, 80);
  EXPECT_EQ(screen.cursorRow, 25);
}

TEST(ScreenModelTest, ControlBytesAreGlyphs) {
  ScreenModel screen;
  // The length is given because the text holds a zero byte, which would otherwise end the string
  // after five bytes.
  WriteText(screen, std::string("a\r\n\x08\x07\x00\xfe", 7));
  EXPECT_EQ(RowText(screen, 1).substr(0, 7), std::string("a\r\n\x08\x07\x00\xfe", 7));
  EXPECT_EQ(screen.cursorColumn, 8);
}

TEST(ScreenModelTest, EraseBackCrossesRowsAndStopsAtHome) {
  ScreenModel screen;
  MoveCursor(screen, 79, 3);
  WriteText(screen, "ab");  // 'b' in column 80, cursor on row 4
  EraseBack(screen);
  EXPECT_EQ(screen.cursorColumn, 80);
  EXPECT_EQ(screen.cursorRow, 3);
  // Only the 'b' of column 80 is blanked; the 'a' in column 79 stays, after 78 blanks.
  EXPECT_EQ(TrimmedRow(screen, 3), std::string(78, ' ') + "a");
  ClearScreen(screen);
  EraseBack(screen);
  EXPECT_EQ(screen, ScreenModel{});
}

}  // namespace
}  // namespace console
