// Output as plain text, for when standard input or output is not a terminal. What the program
// writes becomes lines of text: a line end ends a line, trailing blanks are trimmed, and
// nothing positions a cursor. A cursor move or a clear ends the current line when it holds
// anything but blanks, and drops it otherwise (so blanking a row leaves no trace). Lines are
// not wrapped at 80 columns. The bytes are code page 437 as the program wrote them.
//
// The text is held and goes to the device in one write when the program is about to wait for
// a key (Flush), at the end (Finish), when the program ends otherwise (SendHeld), and whenever
// what is held grows past a bound, so that memory stays bounded when the program runs far
// ahead of any wait (input piped in all at once). A failure of the device shows at that write.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "console/output.h"

namespace console {

class PlainOutput : public Output {
 public:
  static constexpr std::size_t kHoldLimit = std::size_t{64} * 1024;

  // `sink` writes bytes to the device and reports whether it took them all;
  // `failureText` says why it did not. What is held goes out once it exceeds `holdLimit`.
  PlainOutput(std::function<bool(std::string_view)> sink,
              std::function<std::string()> failureText = {}, std::size_t holdLimit = kHoldLimit)
      : sink_(std::move(sink)), failureText_(std::move(failureText)), holdLimit_(holdLimit) {}

  bool Clear() override { return EndPendingLine(); }
  bool MoveCursor(int, int) override { return EndPendingLine(); }
  bool Write(std::string_view text) override;
  bool WriteLineEnd() override;
  bool EraseBack() override;
  // Sends what is held and the current line as far as its last non-blank character, so that a
  // prompt is seen before the program waits for input.
  bool Flush() override;
  std::string FailureText() const override { return failureText_ ? failureText_() : ""; }

  // Ends the current line if it holds anything but blanks and sends everything: the last thing
  // done before exit, so the text always ends with a complete line.
  bool Finish();

  // Sends what is held, leaving the current line as it is: before the program ends by another
  // way than its own, so that what was written comes out ahead of any message.
  bool SendHeld();

  // For text shown on a terminal as it is typed: a flush sends the current line whole, blanks
  // included, so that the cursor is where the next character goes, and a character taken back
  // after it was sent is rubbed out with backspace, blank, backspace.
  void ShowOnTerminal() { onTerminal_ = true; }
  // On a terminal that another program has written on meanwhile (the shell, while the program
  // was stopped): the current line as far as it has been shown, again from the start of the
  // terminal's line.
  bool ShowLineAgain();

  // The input has hung up: what is held is sent (best effort), then nothing more, but for a line
  // end at the end (Finish) when a line was left open, so that what follows starts a line of its
  // own. Writes succeed.
  void MarkGone();

 private:
  bool EndPendingLine();
  // Ends the current line, whose last non-blank character ends at `nonBlank`.
  bool EndLine(std::size_t nonBlank);
  std::size_t NonBlankLength() const;

  std::function<bool(std::string_view)> sink_;
  std::function<std::string()> failureText_;
  std::size_t holdLimit_;
  std::string held_;         // finished text not sent yet
  std::string line_;         // the current line, as written
  std::size_t emitted_ = 0;  // how much of it has been moved to held_ already
  bool onTerminal_ = false;
  bool lineOpen_ = false;  // what the device got last does not end with a line end
  bool gone_ = false;
};

}  // namespace console
