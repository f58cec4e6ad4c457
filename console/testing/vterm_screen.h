// A terminal emulator in memory (libvterm): takes the bytes a program writes to its terminal and
// holds the screen that a real terminal would show. Tests read its rows as UTF-8 text. Like
// xterm and tmux it keeps the rows that scroll off the top, and a taller window brings them back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "console/screen_model.h"

struct VTerm;
struct VTermScreen;

namespace console {

class VtermScreen {
 public:
  VtermScreen(int columns, int rows);
  ~VtermScreen();
  VtermScreen(const VtermScreen&) = delete;
  VtermScreen& operator=(const VtermScreen&) = delete;

  void Feed(std::string_view bytes);
  void Resize(int columns, int rows);

  int columns() const { return columns_; }
  int rows() const { return rows_; }

  // Row `row` (from 1) as UTF-8, trailing blanks removed; empty cells count as blanks.
  std::string Row(int row) const;
  // Its first `columns` cells only.
  std::string Row(int row, int columns) const;
  // Every row, each followed by a line feed: for failure messages.
  std::string Text() const;
  // The cursor, counted from 1.
  int CursorRow() const;
  int CursorColumn() const;
  // True while the program has switched to the alternate screen.
  bool OnAlternateScreen() const { return alternate_; }
  bool CursorVisible() const { return cursorVisible_; }

  // What the terminal sends for `keys` typed on its numeric keypad ("0" to "9", "*+,-./=" and
  // "\r" for its Enter), in the keypad mode that programs have set: the characters themselves,
  // or the application sequences.
  std::string KeypadBytes(std::string_view keys);

  // What the emulator answers back (to status queries), taken away.
  std::string TakeReplies();

 private:
  static int OnProperty(int prop, void* value, void* user);
  static int OnPushLine(int columns, const void* cells, void* user);
  static int OnPopLine(int columns, void* cells, void* user);

  VTerm* vt_;
  VTermScreen* screen_;
  int columns_;
  int rows_;
  bool alternate_ = false;
  bool cursorVisible_ = true;
  std::string replies_;
  std::vector<std::string> scrollback_;  // the cells of each row scrolled off, as bytes
};

// A model's row as a UTF-8 terminal shows it, trailing blanks removed: what Row() reads when the
// screen is painted right.
std::string ModelRowAsShown(const ScreenModel& screen, int row);

}  // namespace console
