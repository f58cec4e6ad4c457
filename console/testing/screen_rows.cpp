/*
 * Gives tests a model row cut after its last character that is not a blank.
 */
#include "console/testing/screen_rows.h"

namespace console {

std::string TrimmedRow(const ScreenModel& screen, int row) {
  std::string text = RowText(screen, row);
  // For an all-blank row the search gives npos, and npos + 1 wraps to 0, so everything is erased.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

}  // namespace console
