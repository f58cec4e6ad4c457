// Where the program's text goes. Each operation reports whether the device took it; the
// console turns a failure into the run-time error that ends the program.
#pragma once

#include <string>
#include <string_view>

#include "console/screen_model.h"

namespace console {

class Output {
 public:
  virtual ~Output() = default;

  virtual bool Clear() = 0;
  virtual bool MoveCursor(int column, int row) = 0;
  virtual bool Write(std::string_view text) = 0;
  virtual bool WriteLineEnd() = 0;
  // Takes back the last character written on the current line (line input's Backspace).
  virtual bool EraseBack() = 0;
  // Makes everything written so far visible; called before the program waits for a key.
  virtual bool Flush() = 0;
  // Why the last failed operation failed, for the run-time error message.
  virtual std::string FailureText() const { return {}; }
};

// Output onto a ScreenModel and nothing else: what tests draw on, and the model that a
// terminal back end paints from.
class ModelOutput : public Output {
 public:
  ScreenModel& screen() { return screen_; }
  const ScreenModel& screen() const { return screen_; }

  bool Clear() override;
  bool MoveCursor(int column, int row) override;
  bool Write(std::string_view text) override;
  bool WriteLineEnd() override;
  bool EraseBack() override;
  bool Flush() override { return true; }

 private:
  ScreenModel screen_;
};

}  // namespace console
