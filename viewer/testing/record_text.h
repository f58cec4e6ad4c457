// Forecast records made from text, for tests, fuzzers and benchmarks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "viewer/layout/record_layout.h"

namespace viewer {

// A record holding `text`: its first 96 characters, blanks filling a shorter text.
inline ForecastRecord MakeForecastRecord(std::string_view text) {
  ForecastRecord record;
  record.fill(' ');
  for (std::size_t i = 0; i < std::min(text.size(), record.size()); ++i) {
    record[i] = static_cast<std::uint8_t>(text[i]);
  }
  return record;
}

}  // namespace viewer
