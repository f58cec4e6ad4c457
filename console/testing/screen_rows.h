// A screen model's rows as tests compare them.
#pragma once

#include <string>

#include "console/screen_model.h"

namespace console {

// The row (1 to 25) without its trailing blanks.
std::string TrimmedRow(const ScreenModel& screen, int row);

}  // namespace console
