/*
 * Gathers plain bytes into runs and writes each run in one call, before a line end or on return,
 * so nothing is held between calls.
 */
#include "console/child_output.h"

namespace console {

void WriteChildOutput(Console& console, std::string_view bytes) {
  std::string text;
  const auto flush = [&] {
    if (!text.empty()) {
      console.WriteText(text);
    }
    text.clear();
  };
  for (const char c : bytes) {
    if (c == '\n') {
      flush();
      console.WriteLineEnd();
    } else if (c == '\t') {
      text.push_back(' ');
    } else if (c != '\r') {
      text.push_back(c);
    }
  }
  flush();
}

}  // namespace console
