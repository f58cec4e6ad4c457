// An output that keeps a copy of the screen each time the program is about to wait for keys,
// so a test sees what stood on the screen at every prompt.
#pragma once

#include <vector>

#include "console/output.h"

namespace console {

class SnapshotOutput : public ModelOutput {
 public:
  bool Flush() override {
    snapshots.push_back(screen());
    return true;
  }
  std::vector<ScreenModel> snapshots;
};

}  // namespace console
