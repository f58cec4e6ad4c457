// An output that works on a screen model and fails on demand: from the chosen operation on,
// every operation fails.
#pragma once

#include "console/output.h"

namespace console {

class FailingOutput : public ModelOutput {
 public:
  // Operations are counted from 1; 0 never fails.
  explicit FailingOutput(int failFromOperation) : failFrom_(failFromOperation) {}

  bool Clear() override { return Step() && ModelOutput::Clear(); }
  bool MoveCursor(int column, int row) override {
    return Step() && ModelOutput::MoveCursor(column, row);
  }
  bool Write(std::string_view text) override { return Step() && ModelOutput::Write(text); }
  bool WriteLineEnd() override { return Step() && ModelOutput::WriteLineEnd(); }
  bool EraseBack() override { return Step() && ModelOutput::EraseBack(); }
  bool Flush() override { return Step(); }
  std::string FailureText() const override { return "device gone"; }

 private:
  bool Step() { return failFrom_ == 0 || ++count_ < failFrom_; }

  int failFrom_;
  int count_ = 0;
};

}  // namespace console
