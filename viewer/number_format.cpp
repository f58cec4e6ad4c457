#include "viewer/number_format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace viewer {
namespace {

constexpr int kSignificantDigits = 18;

std::string RightAligned(std::string text, int width) {
  if (width <= 0 || text.size() >= static_cast<std::size_t>(width))
    return text;
  return std::string(static_cast<std::size_t>(width) - text.size(), ' ') + text;
}

// Adds one unit in the last place of a string of decimal digits (all nines grow a digit).
void Increment(std::string& digits) {
  for (auto at = digits.rbegin(); at != digits.rend(); ++at) {
    if (*at != '9') {
      ++*at;
      return;
    }
    *at = '0';
  }
  digits = '1' + digits;
}

}  // namespace

std::string FormatInteger(std::int32_t value, int width) {
  return RightAligned(std::to_string(value), width);
}

std::string FormatFixed(long double value, int width, int decimals) {
  if (decimals < 0)
    decimals = 0;
  if (!std::isfinite(value)) {
    // No figure of the program is ever infinite or NaN; show something rather than misparse.
    char special[16];
    std::snprintf(special, sizeof special, "%Lf", value);
    return RightAligned(special, width);
  }
  // "d.ddddddddddddddddde±XX": 18 significant digits of the magnitude, correctly rounded to
  // nearest by the C library in the default rounding mode.
  char scientific[64];
  std::snprintf(scientific, sizeof scientific, "%.*Le", kSignificantDigits - 1,
                std::fabs(value));
  const std::string_view text(scientific);
  const std::size_t exponentAt = text.find('e');
  std::string digits;
  digits.push_back(text[0]);
  digits.append(text.substr(2, exponentAt - 2));
  const int exponent = std::atoi(scientific + exponentAt + 1);

  // The digits stand for 0.d1d2...d18 x 10^(exponent + 1). Keep those down to the requested
  // decimal place; the first dropped digit decides the rounding.
  const int integerDigits = exponent + 1;
  const int kept = integerDigits + decimals;
  std::string keptDigits;  // the value in units of the last kept place
  if (kept <= 0) {
    // Everything is dropped; only when the leading digit itself is the first dropped one can it
    // round up, to one unit of the last place.
    keptDigits.assign(1, kept == 0 && digits[0] >= '5' ? '1' : '0');
  } else if (kept >= kSignificantDigits) {
    keptDigits = digits + std::string(static_cast<std::size_t>(kept - kSignificantDigits), '0');
  } else {
    keptDigits = digits.substr(0, static_cast<std::size_t>(kept));
    if (digits[static_cast<std::size_t>(kept)] >= '5')
      Increment(keptDigits);
  }

  // Split into integer and decimal digits, with at least one integer digit.
  const std::size_t decimalCount = static_cast<std::size_t>(decimals);
  if (keptDigits.size() < decimalCount + 1)
    keptDigits = std::string(decimalCount + 1 - keptDigits.size(), '0') + keptDigits;
  std::string result;
  if (value < 0)
    result.push_back('-');
  result.append(keptDigits, 0, keptDigits.size() - decimalCount);
  result.push_back('.');
  result.append(keptDigits, keptDigits.size() - decimalCount, decimalCount);
  return RightAligned(std::move(result), width);
}

}  // namespace viewer
