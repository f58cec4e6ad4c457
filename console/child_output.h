// What a child program writes, shown on the console at the cursor as it would appear on the
// text screen: LF (alone or after CR) is a line end, CR is dropped, a tab is one blank.
#pragma once

#include <string_view>

#include "console/console.h"

namespace console {

void WriteChildOutput(Console& console, std::string_view bytes);

}  // namespace console
