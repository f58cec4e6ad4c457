// The console operations the program uses: clear, move the cursor, write text, write a line
// end, read a line, wait for a pending key. Every operation first acts on a pressed break key
// and afterwards tests the device's result; either ends the program by a ProgramEnd (exit code
// 255 after echoing "^C", or a run-time error).
#pragma once

#include <cstddef>
#include <string_view>

#include "console/key_source.h"
#include "console/output.h"
#include "dossupport/short_text.h"

namespace console {

// Line input takes at most this many characters; further ones are ignored.
inline constexpr std::size_t kLineInputMax = 126;

class Console {
 public:
  Console(Output& output, KeySource& keys) : output_(output), keys_(keys) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void ClearScreen();
  void MoveCursor(int column, int row);
  void WriteText(std::string_view text);
  void WriteLineEnd();
  // WriteText followed by WriteLineEnd.
  void WriteLine(std::string_view text);

  // Reads one line with echo and line editing into `line`:
  //  - printable characters (codes 32 and up, but 7Fh) are taken up to 126, further ones
  //    ignored;
  //  - Backspace (08h or 7Fh) and Ctrl-S remove the last character, Escape and Ctrl-A the whole
  //    line;
  //  - Ctrl-D and Ctrl-F bring back one or all of the previous line's characters beyond the
  //    current length;
  //  - every other control or function key is ignored;
  //  - Enter ends the line and echoes a line end.
  // Returns false, with `line` empty, at end of input; a line cut short by the end of input is
  // still returned, with its line end echoed.
  bool ReadLine(dossupport::Text& line);

  // Blocks, without using the processor, until a key is pending (true) or input has ended
  // (false). The key stays pending.
  bool WaitForKey();

 private:
  void ActOnBreak();
  [[noreturn]] void Break();
  void CheckOutput(bool ok);
  [[noreturn]] void InputFailed();
  std::optional<Key> NextKey();
  void Echo(char c);
  void EraseLast(dossupport::Text& line);

  Output& output_;
  KeySource& keys_;
  dossupport::ShortText<kLineInputMax> previousLine_;
};

}  // namespace console
