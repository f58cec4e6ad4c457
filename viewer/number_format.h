// The console's two number formats: right-aligned integers, and reals in fixed notation with
// halves rounded away from zero. Both write a text wider than the width in full.
#pragma once

#include <cstdint>
#include <string>

namespace viewer {

// The decimal digits of `value`, "-" in front of a negative one, right-aligned with leading
// blanks in `width` columns. Width 0 adds no blanks.
std::string FormatInteger(std::int32_t value, int width);

// `value` first rounded to 18 significant digits (nearest, ties to even), then cut to
// `decimals` digits after the point, raised by one in the last kept place when the first
// dropped digit is 5 or more. "-" stands in front of every negative value, also one that
// rounds to zero; at least one integer digit; right-aligned in `width` columns.
std::string FormatFixed(long double value, int width, int decimals);

}  // namespace viewer
