#include "console/terminal/painter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "console/testing/vterm_screen.h"

namespace console {
namespace {

// The screens of a typical session, built with the model's own operations.
ScreenModel Report() {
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

// Terminals that lack some of what an ANSI terminal has, as their descriptions say.
struct Described {
  const char* name;
  TerminalCapabilities terminal;
};

std::vector<Described> Terminals() {
  std::vector<Described> terminals(5, {"ANSI", AnsiTerminal()});
  terminals[1].name = "scrolls by single lines only";
  terminals[1].terminal.scrollUpBy.clear();
  terminals[2].name = "cannot scroll";
  terminals[2].terminal.scrollUpBy.clear();
  terminals[2].terminal.scrollUp.clear();
  terminals[3].name = "cursor addressing and clear only";
  terminals[3].terminal = {};
  terminals[3].terminal.cursorTo = AnsiTerminal().cursorTo;
  terminals[3].terminal.clearToEnd = "\x1b[J";
  terminals[4].name = "other sequences, no column moves";
  terminals[4].terminal = {};
  terminals[4].terminal.cursorTo = [](int row, int column) {
    return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "f";
  };
  terminals[4].terminal.clearScreen = "\x1b[H\x1b[J";
  terminals[4].terminal.eraseLineEnd = "\x1b[K";
  terminals[4].terminal.carriageReturn = "\r";
  terminals[4].terminal.scrollUp =
      "\x1b"
      "D";
  terminals[4].terminal.cursorDown = "\x1b[B";
  return terminals;
}

// Checks that `bytes` take an emulated terminal showing `from` to exactly `to`, on the
// top-left area of a terminal of `columns` x `rows`.
void ExpectShows(const ScreenModel* from, const ScreenModel& to, int columns, int rows,
                 const std::string& name,
                 const TerminalCapabilities& capabilities = AnsiTerminal()) {
  VtermScreen terminal(columns, rows);
  ShownPicture shown;
  if (from != nullptr) {
    terminal.Feed(Paint(shown, *from, {columns, rows}, Charset::kUtf8, capabilities));
  }
  terminal.Feed(Paint(shown, to, {columns, rows}, Charset::kUtf8, capabilities));
  for (int row = 1; row <= kScreenRows; ++row) {
    EXPECT_EQ(terminal.Row(row), ModelRowAsShown(to, row)) << name << ", row " << row;
  }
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
              MoveCursor(s, 3, 10);
              WriteText(s, std::string(30, ' '));
            })},
  };
  for (const Described& d : Terminals()) {
    for (const Case& c : cases) {
      const std::string name = std::string(d.name) + ": " + c.name;
      ExpectShows(&c.from, c.to, 80, 25, name, d.terminal);
      ExpectShows(&c.from, c.to, 100, 30, name, d.terminal);
    }
    ExpectShows(nullptr, report, 80, 25, std::string(d.name) + ": first paint", d.terminal);
  }
}

// Scrolling by what the terminal has: several rows at once, single rows, or not at all (the
// changed rows are sent again); on a taller window from its bottom row.
TEST(PainterTest, ScrollsAsTheTerminalCan) {
  const ScreenModel report = Report();
  ScreenModel scrolled = report;
  for (int i = 0; i < 3; ++i) {
    WriteLineEnd(scrolled);
  }
  const std::vector<Described> terminals = Terminals();
  struct Case {
    const Described& terminal;
    TerminalSize size;
    const char* bytes;  // "": anything but a scroll
  };
  const Case cases[] = {
      {terminals[0], {80, 25}, "\x1b[3S"},
      // The cursor is not relied on below the screen.
      {terminals[0], {80, 27}, "\n\n\x1b[3S\x1b[25;1H"},
      {terminals[1], {80, 25}, "\n\n\n"},
      {terminals[1], {90, 26}, "\n\n\n\n\x1b[25;1H"},
      {terminals[2], {80, 25}, ""},
      {terminals[0], {0, 0}, ""},  // the bottom row is not known
  };
  for (const Case& c : cases) {
    ShownPicture shown;
    Paint(shown, report, c.size, Charset::kUtf8, c.terminal.terminal);
    const std::string bytes = Paint(shown, scrolled, c.size, Charset::kUtf8, c.terminal.terminal);
    const std::string name = std::string(c.terminal.name) + " at " +
                             std::to_string(c.size.columns) + "x" + std::to_string(c.size.rows);
    if (*c.bytes != '\0') {
      EXPECT_EQ(bytes, c.bytes) << name;
    } else {
      EXPECT_GT(bytes.size(), 300u) << name << ": the rows sent again";
      EXPECT_EQ(bytes.find('S'), std::string::npos) << name << ": no scroll sequence";
    }
  }
}

TEST(PainterTest, SmallChangesCostAHandfulOfBytes) {
  const ScreenModel prompt = Prompted(Report());
  ShownPicture shown;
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
  // On a taller terminal too, once it has been painted at that size.
  Paint(shown, scrolled, {100, 40}, Charset::kUtf8);
  EXPECT_LT(Paint(shown, Prompted(scrolled), {100, 40}, Charset::kUtf8).size(), 100u);
}

TEST(PainterTest, AsciiTerminalGetsLookAlikes) {
  ScreenModel s;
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

TEST(PainterTest, Latin1TerminalGetsItsOwnCharactersAndLookAlikesForTheRest) {
  ScreenModel s;
  WriteText(s,
            "caf\x82 \xc9\xcd\xbb \x9c"
            "5");
  ShownPicture shown;
  const std::string bytes = Paint(shown, s, {80, 25}, CharsetOfCodeset("ISO-8859-1"));
  EXPECT_NE(bytes.find("caf\xe9 +=+ \xa3"
                       "5"),
            std::string::npos)
      << bytes;
}

TEST(PainterTest, SmallTerminalShowsTheSizeThenTheWholeScreen) {
  const ScreenModel report = Report();
  VtermScreen terminal(60, 20);
  ShownPicture shown;
  terminal.Feed(Paint(shown, report, {60, 20}, Charset::kUtf8));
  EXPECT_EQ(terminal.Text(),
            "The screen needs 80x25; this terminal is 60x20.\n"
            "Enlarge the window, or press Ctrl-C to quit.\n" +
                std::string(18, '\n'));
  EXPECT_EQ(Paint(shown, Prompted(report), {60, 20}, Charset::kUtf8), "")
      << "the message is not sent again while the size stays";
  // Too narrow but tall enough, and a width too small for the whole message.
  const std::string narrow = Paint(shown, report, {79, 50}, Charset::kUtf8);
  EXPECT_NE(narrow.find("is 79x50."), std::string::npos);
  terminal.Resize(20, 5);
  terminal.Feed(Paint(shown, report, {20, 5}, Charset::kUtf8));
  EXPECT_EQ(terminal.Row(1), "80x25 needed");
  EXPECT_EQ(terminal.Row(2), "Enlarge it; Ctrl-C");
  EXPECT_EQ(terminal.Row(3), "");

  terminal.Resize(80, 25);
  terminal.Feed(Paint(shown, report, {80, 25}, Charset::kUtf8));
  for (int row = 1; row <= kScreenRows; ++row) {
    EXPECT_EQ(terminal.Row(row), ModelRowAsShown(report, row)) << row;
  }
  // A size that is not known is painted as if the screen fitted.
  EXPECT_TRUE(ScreenFits({0, 0}));
}

// What to do is said below the size: the common 80x24 window among them.
TEST(PainterTest, SizeMessageFitsTheWidthLeavingTheLastColumn) {
  const std::string advice = "Enlarge the window, or press Ctrl-C to quit.";
  const struct {
    TerminalSize size;
    std::vector<std::string> lines;
  } cases[] = {
      {{80, 24}, {"The screen needs 80x25; this terminal is 80x24.", advice}},
      {{79, 25}, {"The screen needs 80x25; this terminal is 79x25.", advice}},
      {{48, 10}, {"The screen needs 80x25; this terminal is 48x10.", advice}},
      {{47, 10}, {"80x25 needed", advice}},  // one column short of the whole size line
      {{45, 3}, {"80x25 needed", advice}},
      {{44, 3}, {"80x25 needed", "Enlarge it; Ctrl-C quits"}},  // one short of the advice
      {{13, 3}, {"80x25 needed", "Enlarge it;"}},
      {{12, 3}, {"80x25 neede", "Enlarge it;"}},
      {{6, 2}, {"80x25", "Enlar"}},
      {{6, 1}, {"80x25"}},  // no row for the advice
      {{2, 1}, {"8"}},
      {{1, 1}, {""}},
      {{100, 24}, {"The screen needs 80x25; this terminal is 100x24.", advice}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SizeMessage(c.size), c.lines) << c.size.columns << "x" << c.size.rows;
  }
}

}  // namespace
}  // namespace console
