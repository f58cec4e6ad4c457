#include "console/terminal/painter.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace console {
namespace {

// Unchanged cells up to this many between two changes are sent again rather than jumped over.
constexpr int kMaxRewrite = 4;
// Below this many changed cells a scroll is not looked for.
constexpr int kScrollSearchFrom = 16;
// What a scroll costs beside its rows, in cells.
constexpr int kScrollCost = 8;

using Row = std::array<char, kScreenColumns>;

std::uint8_t Code(char c) {
  return static_cast<std::uint8_t>(c);
}

// Column of the last cell that is not blank, 0 for a blank row.
int LastNonBlank(const Row& row) {
  for (int column = kScreenColumns; column >= 1; --column) {
    if (row[static_cast<std::size_t>(column - 1)] != ' ') {
      return column;
    }
  }
  return 0;
}

int ChangedCells(const Row& from, const Row& to) {
  int count = 0;
  for (std::size_t i = 0; i < from.size(); ++i) {
    count += from[i] != to[i];
  }
  return count;
}

// Changed cells when `shown` is first scrolled up by `lines` rows; stops counting at `bound`, as
// a cost that high is not the best one.
int CostAfterScroll(const ScreenModel& shown, const ScreenModel& wanted, int lines, int bound,
                    int scrollCost) {
  static const Row kBlank = ScreenModel::BlankCells()[0];
  int cost = lines > 0 ? scrollCost : 0;
  for (int row = 0; row < kScreenRows && cost < bound; ++row) {
    const int from = row + lines;
    const Row& before = from < kScreenRows ? shown.cells[static_cast<std::size_t>(from)] : kBlank;
    const Row& after = wanted.cells[static_cast<std::size_t>(row)];
    if (before != after) {
      cost += ChangedCells(before, after);
    }
  }
  return cost;
}

// The terminal in the modes the painter assumes (whatever the program before left), attributes
// reset, the whole terminal blank, the cursor home. Every paint of a terminal whose contents are
// not known begins so: the first, after a stop or a child program, after a change of size.
std::string ClearAll(const TerminalCapabilities& terminal, TerminalSize size) {
  std::string out = terminal.UsualModes(size.rows);
  out += terminal.resetAttributes;
  if (!terminal.clearScreen.empty()) {
    out += terminal.clearScreen;
  } else {
    out += terminal.CursorAt(1, 1);
    out += terminal.clearToEnd;
  }
  return out;
}

class Painter {
 public:
  Painter(ShownPicture& shown, TerminalSize size, const Charset& charset,
          const TerminalCapabilities& terminal)
      : shown_(shown), size_(size), charset_(charset), terminal_(terminal) {}

  std::string Run(const ScreenModel& wanted) {
    // After a change of size the terminal may show anything where the screen was: a taller
    // window brings back rows that scrolled off the top, a narrower one may wrap rows.
    if (shown_.kind != ShownPicture::Kind::kScreen || shown_.size != size_) {
      out_ += ClearAll(terminal_, size_);
      shown_.kind = ShownPicture::Kind::kScreen;
      shown_.size = size_;
      ClearScreen(shown_.screen);
    } else {
      column_ = shown_.screen.cursorColumn;
      row_ = shown_.screen.cursorRow;
    }
    ScrollIfCheaper(wanted);
    for (int row = 1; row <= kScreenRows; ++row) {
      PaintRow(row, wanted.cells[static_cast<std::size_t>(row - 1)]);
    }
    MoveTo(wanted.cursorRow, wanted.cursorColumn);
    shown_.screen.cursorColumn = wanted.cursorColumn;
    shown_.screen.cursorRow = wanted.cursorRow;
    return std::move(out_);
  }

 private:
  // Scrolling moves the whole terminal, also beyond the screen's 80x25 area. That is blank:
  // the terminal is cleared at every change of size and nothing is drawn outside the area, so
  // the rows that come up into the area are blank, as on the model. (A scroll region would keep
  // the scrolled rows out of the terminal's scrollback on a taller window, but setting it back
  // needs the terminal's height, and it changes nothing on a window of 25 rows.)
  void ScrollIfCheaper(const ScreenModel& wanted) {
    // The bottom row, where the screen scrolls, must be known and reachable.
    const int below = size_.rows - kScreenRows;
    const bool canScroll = !terminal_.scrollUpBy.empty() || !terminal_.scrollUp.empty();
    if (size_.rows < kScreenRows || !canScroll || (below > 0 && terminal_.cursorDown.empty())) {
      return;
    }
    const auto scrollCost = [&](int lines) {
      return kScrollCost + below +
             (terminal_.scrollUpBy.empty() ? lines * static_cast<int>(terminal_.scrollUp.size())
                                           : 0);
    };
    int best = 0;
    int bestCost = CostAfterScroll(shown_.screen, wanted, 0, std::numeric_limits<int>::max(), 0);
    if (bestCost < kScrollSearchFrom) {
      return;
    }
    for (int lines = 1; lines < kScreenRows; ++lines) {
      const int cost = CostAfterScroll(shown_.screen, wanted, lines, bestCost, scrollCost(lines));
      if (cost < bestCost) {
        best = lines;
        bestCost = cost;
      }
    }
    if (best == 0) {
      return;
    }
    MoveTo(kScreenRows, column_ > 0 ? column_ : 1);
    for (int row = kScreenRows; row < size_.rows; ++row) {
      out_ += terminal_.cursorDown;
    }
    if (!terminal_.scrollUpBy.empty()) {
      out_ += terminal_.scrollUpBy[static_cast<std::size_t>(best - 1)];
    } else {
      for (int i = 0; i < best; ++i) {
        out_ += terminal_.scrollUp;
      }
    }
    if (below > 0) {
      row_ = 0;
      column_ = 0;
    }
    auto& cells = shown_.screen.cells;
    std::move(cells.begin() + best, cells.end(), cells.begin());
    std::fill(cells.end() - best, cells.end(), ScreenModel::BlankCells()[0]);
  }

  void PaintRow(int row, const Row& want) {
    Row& have = shown_.screen.cells[static_cast<std::size_t>(row - 1)];
    if (have == want) {
      return;
    }
    const int wantEnd = LastNonBlank(want);
    const bool eraseTail = LastNonBlank(have) > wantEnd;
    int column = 1;
    while (column <= wantEnd) {
      if (have[Index(column)] == want[Index(column)]) {
        ++column;
        continue;
      }
      // A run of changes, taking in short stretches of unchanged cells.
      int end = column;
      for (int next = column + 1; next <= wantEnd; ++next) {
        if (have[Index(next)] != want[Index(next)]) {
          if (next - end - 1 > kMaxRewrite) {
            break;
          }
          end = next;
        }
      }
      MoveTo(row, column);
      for (int c = column; c <= end; ++c) {
        Glyph(want[Index(c)]);
        have[Index(c)] = want[Index(c)];
      }
      Advance(end);
      column = end + 1;
    }
    if (eraseTail) {
      MoveTo(row, wantEnd + 1);
      if (!terminal_.eraseLineEnd.empty()) {
        out_ += terminal_.eraseLineEnd;
      } else {
        const int haveEnd = LastNonBlank(have);
        out_.append(static_cast<std::size_t>(haveEnd - wantEnd), ' ');
        Advance(haveEnd);
      }
      std::fill(have.begin() + wantEnd, have.end(), ' ');
    }
  }

  static std::size_t Index(int column) { return static_cast<std::size_t>(column - 1); }

  void Glyph(char c) {
    // Printable ASCII is itself in either form; most of a screen is.
    if (Code(c) >= 0x20 && Code(c) < 0x7F) {
      out_ += c;
      return;
    }
    out_ += charset_.Glyph(Code(c));
  }

  // After a glyph in column `column`. Past column 80 the terminal's cursor is not relied on:
  // terminals differ in how they hold a pending wrap.
  void Advance(int column) {
    if (column >= kScreenColumns) {
      row_ = 0;
      column_ = 0;
    } else {
      column_ = column + 1;
    }
  }

  void MoveTo(int row, int column) {
    if (row_ == row && column_ == column) {
      return;
    }
    const bool sameRow = row_ == row && column_ > 0;
    if (sameRow && column == 1 && !terminal_.carriageReturn.empty()) {
      out_ += terminal_.carriageReturn;
    } else if (sameRow && column == column_ - 1 && !terminal_.cursorLeft.empty()) {
      out_ += terminal_.cursorLeft;
    } else if (sameRow && column > column_ && column - column_ <= kMaxRewrite &&
               RewriteTo(row, column)) {
      return;
    } else if (sameRow && !terminal_.columnAt.empty()) {
      out_ += terminal_.columnAt[Index(column)];
    } else if (row_ > 0 && row == row_ + 1 && column == 1 && !terminal_.carriageReturn.empty() &&
               !terminal_.cursorDown.empty()) {
      // Row 25 is never the row moved from, so this cannot scroll.
      out_ += terminal_.carriageReturn;
      out_ += terminal_.cursorDown;
    } else {
      out_ += terminal_.CursorAt(row, column);
    }
    row_ = row;
    column_ = column;
  }

  // Moves right by sending the cells in between again, when they are plain ASCII.
  bool RewriteTo(int row, int column) {
    const Row& have = shown_.screen.cells[static_cast<std::size_t>(row - 1)];
    for (int c = column_; c < column; ++c) {
      const std::uint8_t code = Code(have[Index(c)]);
      if (code < 0x20 || code >= 0x7F) {
        return false;
      }
    }
    for (int c = column_; c < column; ++c) {
      out_ += have[Index(c)];
    }
    column_ = column;
    return true;
  }

  ShownPicture& shown_;
  TerminalSize size_;
  const Charset& charset_;
  const TerminalCapabilities& terminal_;
  std::string out_;
  // Where the terminal's cursor is; 0 when not known.
  int row_ = 1;
  int column_ = 1;
};

}  // namespace

bool ScreenFits(TerminalSize size) {
  if (size.columns <= 0 || size.rows <= 0) {
    return true;
  }
  return size.columns >= kScreenColumns && size.rows >= kScreenRows;
}

std::vector<std::string> SizeMessage(TerminalSize size) {
  // The last column stays empty, so that no terminal wraps or scrolls a line.
  const std::size_t width = static_cast<std::size_t>(std::max(size.columns - 1, 0));
  // The text, or where it does not fit the shorter one, cut to the width.
  const auto fitted = [width](std::string text, std::string shorter) {
    if (text.size() > width) {
      text = std::move(shorter);
      text.resize(std::min(text.size(), width));
      text.erase(text.find_last_not_of(' ') + 1);
    }
    return text;
  };
  const std::string needed = std::to_string(kScreenColumns) + "x" + std::to_string(kScreenRows);
  std::vector<std::string> lines = {fitted("The screen needs " + needed + "; this terminal is " +
                                               std::to_string(size.columns) + "x" +
                                               std::to_string(size.rows) + ".",
                                           needed + " needed")};
  if (size.rows >= 2) {
    lines.push_back(
        fitted("Enlarge the window, or press Ctrl-C to quit.", "Enlarge it; Ctrl-C quits"));
  }
  return lines;
}

std::string ScreenAsLines(const ScreenModel& screen, TerminalSize size, const Charset& charset,
                          const TerminalCapabilities& terminal) {
  std::string out = ClearAll(terminal, size);
  for (int row = 1; row <= screen.cursorRow; ++row) {
    const Row& cells = screen.cells[static_cast<std::size_t>(row - 1)];
    const int end = row < screen.cursorRow ? LastNonBlank(cells) : screen.cursorColumn - 1;
    for (int column = 1; column <= end; ++column) {
      out += charset.Glyph(Code(cells[static_cast<std::size_t>(column - 1)]));
    }
    if (row < screen.cursorRow) {
      out += "\r\n";
    }
  }
  return out;
}

std::string Paint(ShownPicture& shown, const ScreenModel& wanted, TerminalSize size,
                  const Charset& charset, const TerminalCapabilities& terminal) {
  if (!ScreenFits(size)) {
    if (shown.kind == ShownPicture::Kind::kSizeMessage && shown.size == size) {
      return {};
    }
    std::string message = ClearAll(terminal, size);
    const std::vector<std::string> lines = SizeMessage(size);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) {
        message += terminal.CursorAt(static_cast<int>(i) + 1, 1);
      }
      message += lines[i];
    }
    shown.kind = ShownPicture::Kind::kSizeMessage;
    shown.size = size;
    return message;
  }
  return Painter(shown, size, charset, terminal).Run(wanted);
}

}  // namespace console
