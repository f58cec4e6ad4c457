/*
 * Wraps a libvterm instance so that tests can feed it program output and read back rows, cursor
 * and modes. Bytes given to Feed change libvterm's own cell grid, which Row reads cell by cell on
 * demand. What the grid does not hold arrives through callbacks during libvterm calls: screen
 * properties, rows scrolled off the top, and bytes the terminal would send to the program. Those
 * callbacks get a pointer to this object or to its reply buffer, so the object must stay at one
 * address for as long as the emulator lives.
 */
#include "console/testing/vterm_screen.h"

#include <vterm.h>

#include <cstring>
#include <utility>

#include "console/terminal/cp437.h"

namespace console {
namespace {

// Encodes one code point in one to four bytes, the lead byte carrying the top bits and each later
// byte six more. For example 0x2500 takes the three-byte branch and gives E2 94 80.
void AppendUtf8(std::string& text, std::uint32_t c) {
  if (c < 0x80) {
    text.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    text.push_back(static_cast<char>(0xC0 | (c >> 6)));
    text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    text.push_back(static_cast<char>(0xE0 | (c >> 12)));
    text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    text.push_back(static_cast<char>(0xF0 | (c >> 18)));
    text.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void TrimBlanks(std::string& text) {
  // A text of blanks only gives npos, which wraps to 0 and empties it.
  text.erase(text.find_last_not_of(' ') + 1);
}

// Appends rather than replaces, since libvterm may deliver one answer in several pieces.
void OnOutput(const char* bytes, std::size_t length, void* user) {
  static_cast<std::string*>(user)->append(bytes, length);
}

}  // namespace

VtermScreen::VtermScreen(int columns, int rows)
    : vt_(vterm_new(rows, columns)), columns_(columns), rows_(rows) {
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, OnOutput, &replies_);
  screen_ = vterm_obtain_screen(vt_);
  // With the alternate screen available, a program that used it would lose its last screen at
  // exit, as on a real terminal.
  vterm_screen_enable_altscreen(screen_, 1);
  // libvterm keeps the pointer to this table instead of copying it, so the table must outlive
  // every screen; being static, it is also shared by all of them. The lambdas adapt libvterm's
  // types to the int and void pointers of the private handlers, which let the header do without
  // vterm.h.
  static const VTermScreenCallbacks callbacks = [] {
    VTermScreenCallbacks c{};
    c.settermprop = [](VTermProp prop, VTermValue* value, void* user) {
      return OnProperty(prop, value, user);
    };
    c.sb_pushline = [](int width, const VTermScreenCell* cells, void* user) {
      return OnPushLine(width, cells, user);
    };
    c.sb_popline = [](int width, VTermScreenCell* cells, void* user) {
      return OnPopLine(width, cells, user);
    };
    return c;
  }();
  vterm_screen_set_callbacks(screen_, &callbacks, this);
  // Reset comes after the callbacks are set, so that properties it reports reach this object.
  vterm_screen_reset(screen_, 1);
}

VtermScreen::~VtermScreen() {
  vterm_free(vt_);
}

int VtermScreen::OnProperty(int prop, void* value, void* user) {
  const bool on = static_cast<VTermValue*>(value)->boolean != 0;
  if (prop == VTERM_PROP_ALTSCREEN) {
    static_cast<VtermScreen*>(user)->alternate_ = on;
  } else if (prop == VTERM_PROP_CURSORVISIBLE) {
    static_cast<VtermScreen*>(user)->cursorVisible_ = on;
  }
  return 1;
}

// Stores the row as raw cell bytes, because the header does not know the cell type. The string's
// length thus also records how wide the row was when it left the screen.
int VtermScreen::OnPushLine(int columns, const void* cells, void* user) {
  const auto* first = static_cast<const char*>(cells);
  static_cast<VtermScreen*>(user)->scrollback_.emplace_back(
      first, first + static_cast<std::size_t>(columns) * sizeof(VTermScreenCell));
  return 1;
}

// Hands back the row that scrolled off last, so rows return in reverse order. Returning 0 tells
// libvterm that none is left.
int VtermScreen::OnPopLine(int columns, void* cells, void* user) {
  std::vector<std::string>& scrollback = static_cast<VtermScreen*>(user)->scrollback_;
  if (scrollback.empty()) {
    return 0;
  }
  auto* out = static_cast<VTermScreenCell*>(cells);
  const std::size_t kept = scrollback.back().size() / sizeof(VTermScreenCell);
  // The window may have changed width since the row was stored. A row kept at 80 cells and wanted
  // at 100 gets blank cells for columns 80 to 99; one wanted at 60 loses its last 20.
  for (std::size_t column = 0; column < static_cast<std::size_t>(columns); ++column) {
    if (column < kept) {
      // Copied bytewise, since the string's buffer promises no alignment for a cell.
      std::memcpy(&out[column], scrollback.back().data() + column * sizeof(VTermScreenCell),
                  sizeof(VTermScreenCell));
    } else {
      out[column] = VTermScreenCell{};
      out[column].width = 1;
    }
  }
  scrollback.pop_back();
  return 1;
}

void VtermScreen::Feed(std::string_view bytes) {
  vterm_input_write(vt_, bytes.data(), bytes.size());
  vterm_screen_flush_damage(screen_);
}

void VtermScreen::Resize(int columns, int rows) {
  columns_ = columns;
  rows_ = rows;
  // libvterm takes rows before columns, the reverse of this class. The push and pop handlers can
  // run inside this call.
  vterm_set_size(vt_, rows, columns);
}

std::string VtermScreen::Row(int row) const {
  return Row(row, columns_);
}

std::string VtermScreen::Row(int row, int columns) const {
  std::string text;
  // The second bound keeps a request wider than the window within the grid.
  for (int column = 0; column < columns && column < columns_; ++column) {
    VTermScreenCell cell{};
    // Rows count from 1 here and from 0 in libvterm.
    vterm_screen_get_cell(screen_, VTermPos{row - 1, column}, &cell);
    if (cell.chars[0] == 0) {
      // The second half of a wide character has no characters of its own.
      if (cell.width != 0) {
        text.push_back(' ');
      }
      continue;
    }
    // A cell can hold a base character followed by combining ones; a zero ends the list if it is
    // not full.
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
      AppendUtf8(text, cell.chars[i]);
    }
  }
  TrimBlanks(text);
  return text;
}

std::string VtermScreen::Text() const {
  std::string text;
  for (int row = 1; row <= rows_; ++row) {
    text += Row(row) + "\n";
  }
  return text;
}

int VtermScreen::CursorRow() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return pos.row + 1;
}

int VtermScreen::CursorColumn() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return pos.col + 1;
}

std::string VtermScreen::KeypadBytes(std::string_view keys) {
  // The order must match libvterm's run of keypad key codes from VTERM_KEY_KP_0, because the
  // position is added to that code: "*" at position 10 gives the code ten after the zero key.
  // Characters not listed here are skipped.
  static constexpr std::string_view kKeypad = "0123456789*+,-./\r=";
  // Key bytes come out through the same callback as status replies. Pending replies are set aside
  // first and put back at the return, so the result holds key bytes only and TakeReplies loses
  // nothing.
  const std::string replies = TakeReplies();
  for (const char key : keys) {
    const std::size_t at = kKeypad.find(key);
    if (at != std::string_view::npos) {
      vterm_keyboard_key(vt_, static_cast<VTermKey>(VTERM_KEY_KP_0 + static_cast<int>(at)),
                         VTERM_MOD_NONE);
    }
  }
  return std::exchange(replies_, replies);
}

std::string VtermScreen::TakeReplies() {
  return std::exchange(replies_, {});
}

std::string ModelRowAsShown(const ScreenModel& screen, int row) {
  std::string text;
  for (const char c : screen.cells[static_cast<std::size_t>(row - 1)]) {
    // The code page conversion needs the byte as 0 to 255, so the cast removes the sign that char
    // may carry.
    text += Cp437ToUtf8(static_cast<std::uint8_t>(c));
  }
  TrimBlanks(text);
  return text;
}

}  // namespace console
