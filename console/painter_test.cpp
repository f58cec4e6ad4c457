/*
 * Checks that the bytes returned by Paint turn one screen into another on an emulated terminal.
 * Paint works from a ShownPicture, its record of what the terminal shows, and brings that record
 * up to date, so the order of calls matters: a result is the difference from the call before.
 * ExpectShows compares the terminal's rows and cursor with the wanted model, while the other tests
 * pin exact bytes, the ASCII substitutes and the message for a terminal that is too small.
 */
#include "console/painter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "console/testing/vterm_screen.h"

namespace console {
namespace {

// The screens of a typical session, built with the model's own operations.
ScreenModel Report() {
  // The longest row, 24, has 26 characters of text and 24 stars, 50 in all, so no row wraps. Row
  // 25 stays blank with the cursor on it, ready for a line end that scrolls.
  ScreenModel s;
  for (int row = 1; row <= 24; ++row) {
    MoveCursor(s, 1, row);
    WriteText(s, " Row " + std::to_string(row) + " \xb3 figures \xc4\xc4 caf\x82 " +
                     std::string(static_cast<std::size_t>(row), '*'));
  }
  MoveCursor(s, 1, 25);
  return s;
}

ScreenModel Prompted(ScreenModel s) {
  // The cursor is on row 25, so this line end scrolls the screen by one row. The 72 blanks then
  // wipe whatever prompt moved up to row 24, as the prompt text is 45 characters long.
  WriteLineEnd(s);
  MoveCursor(s, 1, 24);
  WriteText(s, std::string(72, ' '));
  MoveCursor(s, 1, 25);
  WriteText(s, " PLEASE ENTER TICKER SYMBOL, (OR ! TO QUIT): ");
  return s;
}

ScreenModel With(ScreenModel s, const std::function<void(ScreenModel&)>& change) {
  change(s);
  return s;
}

// Checks that `bytes` take an emulated terminal showing `from` to exactly `to`, on the
// top-left area of a terminal of `columns` x `rows`.
void ExpectShows(const ScreenModel* from, const ScreenModel& to, int columns, int rows,
                 const char* name) {
  // The terminal and `shown` both start out empty and go through the same paints. Feeding the
  // first paint matters: the second one holds just the changes and would make no sense on a
  // terminal that lacks `from`. A null `from` tests the very first paint.
  VtermScreen terminal(columns, rows);
  ShownPicture shown;
  if (from != nullptr) {
    terminal.Feed(Paint(shown, *from, {columns, rows}, Charset::kUtf8));
  }
  terminal.Feed(Paint(shown, to, {columns, rows}, Charset::kUtf8));
  for (int row = 1; row <= kScreenRows; ++row) {
    EXPECT_EQ(terminal.Row(row), ModelRowAsShown(to, row)) << name << ", row " << row;
  }
  // On a terminal taller than the model, scrolling or erasing must leave nothing behind below row
  // 25.
  for (int row = kScreenRows + 1; row <= rows; ++row) {
    EXPECT_EQ(terminal.Row(row), "") << name << ", row " << row;
  }
  EXPECT_EQ(terminal.CursorRow(), to.cursorRow) << name;
  EXPECT_EQ(terminal.CursorColumn(), to.cursorColumn) << name;
  EXPECT_FALSE(terminal.OnAlternateScreen()) << name;
  EXPECT_EQ(shown.kind, ShownPicture::Kind::kScreen) << name;
  EXPECT_EQ(shown.screen, to) << name;
}

TEST(PainterTest, EveryKindOfChangeEndsWithTheWantedScreen) {
  const ScreenModel report = Report();
  // The three screens build on each other: report, then the prompt after it, then "IBM" typed at
  // that prompt. Most cases start from one of them.
  const ScreenModel prompt = Prompted(report);
  const ScreenModel typed = With(prompt, [](ScreenModel& s) { WriteText(s, "IBM"); });
  struct Case {
    const char* name;
    ScreenModel from;
    ScreenModel to;
  };
  const Case cases[] = {
      {"prompt after report (scrolls one row)", report, prompt},
      {"one typed character", typed, With(typed, [](ScreenModel& s) { WriteText(s, "X"); })},
      {"backspace", typed, With(typed, [](ScreenModel& s) { EraseBack(s); })},
      {"report after prompt", typed, report},
      {"not found after a failed lookup (scrolls two rows)", typed,
       With(typed,
            [](ScreenModel& s) {
              // The cursor is still on row 25 after the typed text, so the two line ends scroll
              // one row each before "next" is written.
              WriteLineEnd(s);
              WriteLineEnd(s);
              WriteText(s, "next");
            })},
      {"echo wrapping on row 25", prompt,
       With(prompt, [](ScreenModel& s) { WriteText(s, std::string(40, 'w')); })},
      {"column 80 written, cursor wrapped", ScreenModel{},
       With(ScreenModel{},
            [](ScreenModel& s) {
              MoveCursor(s, 75, 3);
              WriteText(s, "\x01\x1b\x7f\xdb\xff\x00xyz");
            })},
      {"cleared", report, ScreenModel{}},
      {"blanked middle of a row", report,
       With(report,
            [](ScreenModel& s) {
              // Row 10 is 36 characters long. The blanks cover columns 3 to 32, so the R in column
              // 2 and the last four stars in columns 33 to 36 must survive; erasing to the end of
              // the row would lose the stars.
              MoveCursor(s, 3, 10);
              WriteText(s, std::string(30, ' '));
            })},
  };
  for (const Case& c : cases) {
    // The exact size puts the model's last column and row at the terminal's own edges, where it
    // may wrap or scroll by itself; the larger size has room beyond them.
    ExpectShows(&c.from, c.to, 80, 25, c.name);
    ExpectShows(&c.from, c.to, 100, 30, c.name);
  }
  ExpectShows(nullptr, report, 80, 25, "first paint");
}

TEST(PainterTest, SmallChangesCostAHandfulOfBytes) {
  const ScreenModel prompt = Prompted(Report());
  ShownPicture shown;
  // The result is dropped because this call just brings `shown` to the prompt. The expectations
  // below each measure the step from the paint before, so they can't be reordered.
  Paint(shown, prompt, {80, 25}, Charset::kUtf8);
  EXPECT_EQ(Paint(shown, prompt, {80, 25}, Charset::kUtf8), "") << "nothing changed";
  ScreenModel typed = prompt;
  WriteText(typed, "I");
  EXPECT_EQ(Paint(shown, typed, {80, 25}, Charset::kUtf8), "I");
  WriteText(typed, "\x82");
  EXPECT_EQ(Paint(shown, typed, {80, 25}, Charset::kUtf8), "\xc3\xa9");
  EraseBack(typed);
  EXPECT_EQ(Paint(shown, typed, {80, 25}, Charset::kUtf8), "\b\x1b[K");
  // A scrolled screen is scrolled, not drawn again.
  ScreenModel scrolled = typed;
  WriteLineEnd(scrolled);
  EXPECT_EQ(Paint(shown, scrolled, {80, 25}, Charset::kUtf8), "\x1b[1S\r");
  // The terminal size changes here too. Drawing the report rows again would take far more than 100
  // bytes, so the bound shows that going from one fitting size to another keeps the picture.
  EXPECT_LT(Paint(shown, Prompted(scrolled), {100, 40}, Charset::kUtf8).size(), 100u);
}

TEST(PainterTest, AsciiTerminalGetsLookAlikes) {
  ScreenModel s;
  // The literal is split before the 5 because a hex escape takes in every hex digit that follows,
  // and "\x9c5" would be read as one escape.
  WriteText(s,
            "caf\x82 \xc9\xcd\xbb \x9c"
            "5");
  ShownPicture shown;
  const std::string bytes = Paint(shown, s, {80, 25}, Charset::kAscii);
  for (const char c : bytes) {
    EXPECT_LT(static_cast<unsigned char>(c), 0x80u);
  }
  VtermScreen terminal(80, 25);
  terminal.Feed(bytes);
  EXPECT_EQ(terminal.Row(1), "cafe +=+ L5");
}

TEST(PainterTest, SmallTerminalShowsTheSizeThenTheWholeScreen) {
  const ScreenModel report = Report();
  VtermScreen terminal(60, 20);
  ShownPicture shown;
  terminal.Feed(Paint(shown, report, {60, 20}, Charset::kUtf8));
  // The message is on the first of 20 rows and the other 19 are empty, hence 19 line ends.
  EXPECT_EQ(terminal.Text(),
            "The screen needs 80x25; this terminal is 60x20.\n" + std::string(19, '\n'));
  EXPECT_EQ(Paint(shown, Prompted(report), {60, 20}, Charset::kUtf8), "")
      << "the message is not sent again while the size stays";
  // Too narrow but tall enough, and a width too small for the whole message.
  const std::string narrow = Paint(shown, report, {79, 50}, Charset::kUtf8);
  EXPECT_NE(narrow.find("is 79x50."), std::string::npos);
  terminal.Resize(20, 5);
  terminal.Feed(Paint(shown, report, {20, 5}, Charset::kUtf8));
  EXPECT_EQ(terminal.Row(1), "80x25 needed");
  EXPECT_EQ(terminal.Row(2), "");

  // `shown` now records a message instead of a screen, so the paint after growing must draw all
  // rows and remove the message.
  terminal.Resize(80, 25);
  terminal.Feed(Paint(shown, report, {80, 25}, Charset::kUtf8));
  for (int row = 1; row <= kScreenRows; ++row) {
    EXPECT_EQ(terminal.Row(row), ModelRowAsShown(report, row)) << row;
  }
  // A size that is not known is painted as if the screen fitted.
  EXPECT_TRUE(ScreenFits({0, 0}));
}

// The whole message for 48x10 has 47 characters, so it needs 48 columns with the last left free.
// At 47 columns the 12-character short form is used, and below 13 columns that is cut to the width
// less one: 11 characters at 12, none at 1.
TEST(PainterTest, SizeMessageFitsTheWidthLeavingTheLastColumn) {
  const struct {
    TerminalSize size;
    const char* message;
  } cases[] = {
      {{79, 25}, "The screen needs 80x25; this terminal is 79x25."},
      {{48, 10}, "The screen needs 80x25; this terminal is 48x10."},
      {{47, 10}, "80x25 needed"},  // one column short of the whole message
      {{13, 3}, "80x25 needed"},
      {{12, 3}, "80x25 neede"},
      {{6, 1}, "80x25"},
      {{2, 1}, "8"},
      {{1, 1}, ""},
      {{100, 24}, "The screen needs 80x25; this terminal is 100x24."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SizeMessage(c.size), c.message) << c.size.columns << "x" << c.size.rows;
  }
}

}  // namespace
}  // namespace console
