// The 96-character record of the forecast file. Its first 12 characters are key 0, the
// ForecastKey: the 6-character symbol followed by the date as YYMMDD.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace viewer {

inline constexpr std::size_t kForecastRecordLength = 96;
inline constexpr std::size_t kSymbolLength = 6;
inline constexpr std::size_t kForecastKeyLength = 12;

struct ForecastRecord {
  std::array<char, kForecastRecordLength> text{};

  std::string_view view() const { return {text.data(), text.size()}; }
  // The record's symbol: its first 6 characters as they stand, trailing blanks included.
  std::string_view symbol() const { return view().substr(0, kSymbolLength); }
};

}  // namespace viewer
