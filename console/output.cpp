/*
 * Forwards each operation to a free function drawing on the in-memory screen_ and reports success;
 * console:: reaches the free function where a member's name hides it.
 */
#include "console/output.h"

namespace console {

bool ModelOutput::Clear() {
  ClearScreen(screen_);
  return true;
}

bool ModelOutput::MoveCursor(int column, int row) {
  console::MoveCursor(screen_, column, row);
  return true;
}

bool ModelOutput::Write(std::string_view text) {
  WriteText(screen_, text);
  return true;
}

bool ModelOutput::WriteLineEnd() {
  console::WriteLineEnd(screen_);
  return true;
}

bool ModelOutput::EraseBack() {
  console::EraseBack(screen_);
  return true;
}

}  // namespace console
