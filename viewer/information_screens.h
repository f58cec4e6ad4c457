// The four fixed screens around the query loop: the introduction with its disclaimer, the
// caveat about stock splits, the not-found screen and the farewell. Each clears the screen and
// writes its lines from the top, each followed by a line end, on the scrolling console; none
// waits for input.
#pragma once

#include <string>
#include <vector>

#include "console/console.h"
#include "dossupport/short_text.h"
#include "viewer/edition_profile.h"

namespace viewer {

// The lines of the fixed screens in order; an empty entry is a bare line end.
std::vector<std::string> IntroductionLines(const EditionProfile& profile);
std::vector<std::string> CaveatLines();  // the 17 lines below the blank top rows
std::vector<std::string> FarewellLines();

// 26 lines: the two line ends on row 25 scroll the first two blank lines off the top, leaving
// the key request on row 24 and the cursor at the start of row 25.
void ShowIntroductionScreen(console::Console& console, const EditionProfile& profile);

// Rows 1 to 7 blank, the caveat on rows 8 to 24, the cursor at the start of row 25.
void ShowCaveatScreen(console::Console& console);

// The profile's label, `symbol` and suffix on row 4, then the profile's advice from row 6. A
// long symbol wraps past column 80 and moves the lines below down.
void ShowNotFoundScreen(console::Console& console, const EditionProfile& profile,
                        const dossupport::Text& symbol);

// 18 lines; the cursor is left at the start of row 19.
void ShowFarewellScreen(console::Console& console);

}  // namespace viewer
