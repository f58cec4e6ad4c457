// The constants in which the two editions of the viewer differ (editions/ holds the two values).
// Each program is built with exactly one of them; nothing chooses an edition at run time.
#pragma once

#include <span>
#include <string_view>

namespace viewer {

struct EditionProfile {
  std::string_view dataFileName;                     // exactly 12 characters, no drive or directory
  std::string_view headline;                         // introduction, line 5
  std::string_view editionBanner;                    // introduction, line 6
  std::string_view notFoundLabel;                    // not-found screen: before the symbol
  std::string_view notFoundSuffix;                   // not-found screen: after the symbol
  std::span<const std::string_view> notFoundAdvice;  // an empty entry is a blank line
  std::string_view siblingProgram;  // the other edition, named in the last advice line
};

}  // namespace viewer
