// Output as plain text, for when standard input or output is not a terminal. What the program
// writes becomes lines of text: a line end ends a line, trailing blanks are trimmed, and
// nothing positions a cursor. A cursor move or a clear ends the current line when it holds
// anything but blanks, and drops it otherwise (so blanking a row leaves no trace). Lines are
// not wrapped at 80 columns. The bytes are code page 437 as the program wrote them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "console/output.h"

namespace console {

class PlainOutput : public Output {
 public:
  // `sink` writes bytes to the device and reports whether it took them all;
  // `failureText` says why it did not.
  PlainOutput(std::function<bool(std::string_view)> sink,
              std::function<std::string()> failureText = {})
      : sink_(std::move(sink)), failureText_(std::move(failureText)) {}

  bool Clear() override { return EndPendingLine(); }
  bool MoveCursor(int, int) override { return EndPendingLine(); }
  bool Write(std::string_view text) override;
  bool WriteLineEnd() override;
  bool EraseBack() override;
  // Sends the current line as far as its last non-blank character, so that a prompt is seen
  // before the program waits for input.
  bool Flush() override;
  std::string FailureText() const override { return failureText_ ? failureText_() : ""; }

  // Ends the current line if it holds anything but blanks: the last thing done before exit, so
  // the text always ends with a complete line.
  bool Finish() { return EndPendingLine(); }

 private:
  bool EndPendingLine();
  std::size_t NonBlankLength() const;

  std::function<bool(std::string_view)> sink_;
  std::function<std::string()> failureText_;
  std::string line_;         // the current line, as written
  std::size_t emitted_ = 0;  // how much of it has been sent already
};

}  // namespace console
