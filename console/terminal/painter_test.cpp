#include "console/terminal/painter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "console/terminal/terminfo.h"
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
  const ScreenModel awkward = With(ScreenModel{}, [](ScreenModel& s) {
    MoveCursor(s, 1, 5);
    WriteText(s, std::string{'a', '\x7f', 'b', '\x01', 'c', '\x82', 'd'});
    MoveCursor(s, 1, 5);
  });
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
      // The cursor is moved right by sending the cells again only over printable ASCII, whose
      // bytes are their glyphs: 7Fh and the control codes would act on the terminal, and the
      // glyphs of the other cells are other bytes.
      {"the cursor moved right over a 7Fh cell", awkward,
       With(awkward, [](ScreenModel& s) { MoveCursor(s, 3, 5); })},
      {"the cursor moved right over a control code",
       With(awkward, [](ScreenModel& s) { MoveCursor(s, 3, 5); }),
       With(awkward, [](ScreenModel& s) { MoveCursor(s, 5, 5); })},
      {"the cursor moved right over a letter beyond ASCII",
       With(awkward, [](ScreenModel& s) { MoveCursor(s, 5, 5); }),
       With(awkward, [](ScreenModel& s) { MoveCursor(s, 7, 5); })},
      // The terminal's cursor after a write in column 80 is not where the next cell would be.
      {"column 80 written under the cursor", prompt,
       With(prompt,
            [](ScreenModel& s) {
              s.cells[9][kScreenColumns - 1] = '#';
              MoveCursor(s, kScreenColumns, 10);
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

// A row of the model as a terminal of `charset` shows it, trailing blanks removed.
std::string RowAsShown(const ScreenModel& screen, int row, const Charset& charset) {
  if (charset.kind() == Charset::Kind::kUtf8) {
    return ModelRowAsShown(screen, row);
  }
  std::string text;
  for (const char c : screen.cells[static_cast<std::size_t>(row - 1)]) {
    text += Cp437ToAscii(static_cast<std::uint8_t>(c));
  }
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// The emulated terminal shows `screen` on its top-left 80x25 area, blank below it, with its
// cursor where the model's is.
::testing::AssertionResult ShowsModel(const VtermScreen& terminal, const ScreenModel& screen,
                                      const Charset& charset) {
  for (int row = 1; row <= terminal.rows(); ++row) {
    const std::string want = row <= kScreenRows ? RowAsShown(screen, row, charset) : "";
    if (terminal.Row(row) != want) {
      return ::testing::AssertionFailure() << "row " << row << " shows\n  " << terminal.Row(row)
                                           << "\ninstead of\n  " << want << "\nthe terminal:\n"
                                           << terminal.Text();
    }
  }
  if (terminal.CursorRow() != screen.cursorRow || terminal.CursorColumn() != screen.cursorColumn) {
    return ::testing::AssertionFailure()
           << "the cursor is at row " << terminal.CursorRow() << ", column "
           << terminal.CursorColumn() << " instead of row " << screen.cursorRow << ", column "
           << screen.cursorColumn;
  }
  return ::testing::AssertionSuccess();
}

// Random screens painted one over another, into an emulated terminal that must show each of them
// exactly: cells of every code page 437 byte (the control codes, 7Fh, 00h and FFh among them),
// screens that scroll, wrap, lose the ends of rows or are cleared, on terminals of several
// descriptions and sizes, the window resized, too small for a while, or written on by another
// program in between. Every round has a seed of its own, printed when it fails; the rounds begin
// at PAINTER_TEST_SEED when it is set, so that a failing round runs first.
TEST(PainterTest, RandomScreensPaintedOverEachOtherShowTheModel) {
  struct Terminal {
    std::string name;
    TerminalCapabilities capabilities;
    bool resetsModes = false;  // puts back every mode another program may have changed
  };
  std::vector<Terminal> terminals;
  for (Described& d : Terminals()) {
    terminals.push_back({d.name, std::move(d.terminal)});
  }
  for (const char* name : {"xterm", "tmux", "vt100", "linux"}) {
    std::string problem;
    std::optional<TerminalCapabilities> read = ReadTerminfo(name, problem);
    ASSERT_TRUE(read.has_value()) << name << ": " << problem;
    terminals.push_back(
        {std::string("terminfo ") + name, std::move(*read), std::string_view(name) == "xterm"});
  }

  const char* first = std::getenv("PAINTER_TEST_SEED");
  const std::uint32_t firstSeed =
      first != nullptr ? static_cast<std::uint32_t>(std::atol(first)) : 1;
  constexpr int kRounds = 400;
  for (std::uint32_t seed = firstSeed; seed < firstSeed + kRounds; ++seed) {
    std::mt19937 random(seed);
    // A number from `low` to `high`, both included.
    const auto pick = [&random](int low, int high) {
      return low + static_cast<int>(random() % static_cast<std::uint32_t>(high - low + 1));
    };
    // Screens of mostly blanks, of no blanks, or of the awkward bytes only.
    static constexpr int kFirstKind[] = {0, 3, 5};
    const int firstKind = kFirstKind[pick(0, 2)];
    const auto cell = [&] {
      switch (pick(firstKind, 7)) {
        case 0:
        case 1:
        case 2:
          return ' ';
        case 3:
        case 4:
          return static_cast<char>(pick(0x21, 0x7E));
        case 5:
          return static_cast<char>(pick(0, 0x1F));
        case 6: {
          static constexpr char kAwkward[] = {'\x7f', '\0', '\xff', '\x1b', '\xdb', '\xc4'};
          return kAwkward[pick(0, 5)];
        }
        default:
          return static_cast<char>(pick(0x80, 0xFF));
      }
    };
    // A column, the edges of the screen often.
    const auto column = [&] {
      static constexpr int kEdges[] = {
          1, 2, 3, kScreenColumns - 2, kScreenColumns - 1, kScreenColumns};
      return pick(0, 2) == 0 ? kEdges[pick(0, 5)] : pick(1, kScreenColumns);
    };
    const auto text = [&](int length) {
      std::string bytes;
      for (int i = 0; i < length; ++i) {
        bytes += cell();
      }
      return bytes;
    };
    const auto size = [&]() -> TerminalSize {
      switch (pick(0, 5)) {
        case 0:
        case 1:
          return {kScreenColumns, kScreenRows};
        case 2:
          return {kScreenColumns, pick(kScreenRows, 60)};
        default:
          return {pick(kScreenColumns, 140), pick(kScreenRows, 60)};
      }
    };
    const Terminal& described =
        terminals[static_cast<std::size_t>(pick(0, static_cast<int>(terminals.size()) - 1))];
    const Charset charset = pick(0, 3) == 0 ? Charset::kAscii : Charset::kUtf8;
    TerminalSize window = size();
    // Now and then the port cannot tell the size: it is painted as if the screen fitted, and the
    // window keeps its size, as no change of it would be seen.
    const bool sizeKnown = pick(0, 7) > 0;
    VtermScreen terminal(window.columns, window.rows);
    ShownPicture shown;
    ScreenModel screen;
    const int paints = pick(1, 12);
    for (int paint = 1; paint <= paints; ++paint) {
      for (int change = pick(0, 2) > 0 ? 1 : pick(2, 4); change > 0; --change) {
        switch (pick(0, 11)) {
          case 0:  // a screen of its own
            for (auto& row : screen.cells) {
              const int end = pick(0, kScreenColumns);
              for (int at = 0; at < kScreenColumns; ++at) {
                row[static_cast<std::size_t>(at)] = at < end ? cell() : ' ';
              }
            }
            MoveCursor(screen, column(), pick(1, kScreenRows));
            break;
          case 1:  // text written somewhere, which may wrap and scroll
            MoveCursor(screen, column(), pick(1, kScreenRows));
            WriteText(screen, text(pick(1, 200)));
            break;
          case 2:  // typed at the cursor
            WriteText(screen, text(pick(1, 3)));
            break;
          case 3:  // the cursor moved a few cells along its row
            MoveCursor(screen, screen.cursorColumn + pick(-2, 5), screen.cursorRow);
            break;
          case 4:  // line ends, which scroll on row 25
            for (int i = pick(1, 30); i > 0; --i) {
              WriteLineEnd(screen);
            }
            break;
          case 5:
            for (int i = pick(1, 5); i > 0; --i) {
              EraseBack(screen);
            }
            break;
          case 6:
            ClearScreen(screen);
            break;
          case 7: {  // a stretch of a row blanked, its end perhaps
            auto& row = screen.cells[static_cast<std::size_t>(pick(0, kScreenRows - 1))];
            const int from = pick(0, kScreenColumns - 1);
            const int to = pick(from, kScreenColumns - 1);
            std::fill(row.begin() + from, row.begin() + to + 1, ' ');
            break;
          }
          case 8:  // a few cells changed
            for (int i = pick(1, 10); i > 0; --i) {
              screen.cells[static_cast<std::size_t>(pick(0, kScreenRows - 1))]
                          [static_cast<std::size_t>(pick(0, kScreenColumns - 1))] = cell();
            }
            break;
          case 9: {  // a cell beside the cursor or under it changed
            const int at = std::clamp(screen.cursorColumn + pick(-2, 0), 1, kScreenColumns);
            screen.cells[static_cast<std::size_t>(screen.cursorRow - 1)]
                        [static_cast<std::size_t>(at - 1)] = cell();
            break;
          }
          case 10: {  // written ahead of the cursor, which stays
            const int at = screen.cursorColumn;
            const int row = screen.cursorRow;
            WriteText(screen, text(pick(1, 5)));
            MoveCursor(screen, at, row);
            break;
          }
          default:  // the cursor moved
            MoveCursor(screen, column(), pick(1, kScreenRows));
            break;
        }
      }
      switch (pick(sizeKnown ? 0 : 2, 9)) {
        case 0:  // the window resized
          window = size();
          terminal.Resize(window.columns, window.rows);
          break;
        case 1: {  // too small for the screen for a while
          const TerminalSize small{pick(1, kScreenColumns - 1), pick(1, kScreenRows + 5)};
          terminal.Resize(small.columns, small.rows);
          terminal.Feed(Paint(shown, screen, small, charset, described.capabilities));
          ASSERT_EQ(terminal.Row(1), SizeMessage(small)[0]) << "seed " << seed;
          terminal.Resize(window.columns, window.rows);
          break;
        }
        case 2: {  // another program wrote on the terminal, in modes of its own where it may
          std::string written;
          for (int i = pick(1, 20); i > 0; --i) {
            for (int length = pick(0, 90); length > 0; --length) {
              written += static_cast<char>(pick(0x20, 0x7E));
            }
            written += "\r\n";
            // A scroll region is set back only on a terminal whose height is known.
            if (described.resetsModes && sizeKnown) {
              static const char* const kModes[] = {"\x1b[4h",      "\x1b[5;12r", "\x1b[?7l",
                                                   "\x1b[?6h",     "\x1b[?25l",  "\x1b[1m",
                                                   "\x1b[?1h\x1b="};
              written += kModes[pick(0, static_cast<int>(std::size(kModes)) - 1)];
            }
          }
          terminal.Feed(written);
          shown.kind = ShownPicture::Kind::kUnknown;
          break;
        }
        default:
          break;
      }
      terminal.Feed(Paint(shown, screen, sizeKnown ? window : TerminalSize{}, charset,
                          described.capabilities));
      ASSERT_TRUE(ShowsModel(terminal, screen, charset))
          << "seed " << seed << ", paint " << paint << ", " << described.name << ", "
          << (charset.kind() == Charset::Kind::kUtf8 ? "UTF-8" : "ASCII") << ", " << window.columns
          << "x" << window.rows;
      ASSERT_EQ(shown.screen, screen) << "seed " << seed << ", paint " << paint;
      ASSERT_FALSE(terminal.OnAlternateScreen()) << "seed " << seed;
      ASSERT_TRUE(terminal.CursorVisible() || !described.resetsModes) << "seed " << seed;
    }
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
