#include "viewer/number_format.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

namespace viewer {
namespace {

constexpr int kSignificantDigits = 18;

std::string RightAligned(std::string text, int width) {
  if (width <= 0 || text.size() >= static_cast<std::size_t>(width)) {
    return text;
  }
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

// 18 significant digits of a magnitude, rounded to nearest with ties to even, and the decimal
// exponent of the first: magnitude = d1.d2...d18 x 10^exponent.
struct Significand {
  std::array<char, kSignificantDigits> digits{};
  int exponent = 0;
};

// The C library's conversion, correctly rounded in the default rounding mode; slow, but good
// for every magnitude.
Significand LibraryDigits(long double magnitude) {
  // "d.ddddddddddddddddde+XX"
  char scientific[64];
  std::snprintf(scientific, sizeof scientific, "%.*Le", kSignificantDigits - 1, magnitude);
  const std::string_view text(scientific);
  const std::size_t exponentAt = text.find('e');
  Significand result;
  result.digits[0] = text[0];
  text.substr(2, exponentAt - 2).copy(result.digits.data() + 1, kSignificantDigits - 1);
  result.exponent = std::atoi(scientific + exponentAt + 1);
  return result;
}

__extension__ typedef unsigned __int128 Uint128;

constexpr std::uint64_t kPowersOfTen[] = {1ull,
                                          10ull,
                                          100ull,
                                          1000ull,
                                          10000ull,
                                          100000ull,
                                          1000000ull,
                                          10000000ull,
                                          100000000ull,
                                          1000000000ull,
                                          10000000000ull,
                                          100000000000ull,
                                          1000000000000ull,
                                          10000000000000ull,
                                          100000000000000ull,
                                          1000000000000000ull,
                                          10000000000000000ull,
                                          100000000000000000ull,
                                          1000000000000000000ull,
                                          10000000000000000000ull};
constexpr std::uint64_t kSmallest18Digits = 100000000000000000ull;
constexpr std::uint64_t kLargest18DigitsPlusOne = 1000000000000000000ull;

// The same digits by exact integer arithmetic, for the magnitudes that prices and changes take
// (from 0.01 to below 10^18): the value is m / 2^shift with a 64-bit m, so m x 10^k fits in
// 128 bits for k up to 19, and the shift leaves the quotient and the exact remainder that
// decides the rounding. Empty for other magnitudes.
std::optional<Significand> IntegerDigits(long double magnitude) {
  if (!(magnitude > 0)) {
    return std::nullopt;
  }
  // The x87 extended format: a 64-bit significand with its leading bit, then the sign and a
  // 15-bit exponent biased by 16383. Read directly, because converting a long double to an
  // integer type switches the FPU's rounding mode and back, which costs more than the rest.
  std::uint64_t mantissa = 0;
  std::uint16_t signAndExponent = 0;
  std::memcpy(&mantissa, &magnitude, sizeof mantissa);
  std::memcpy(&signAndExponent, reinterpret_cast<const char*>(&magnitude) + sizeof mantissa,
              sizeof signAndExponent);
  const int biasedExponent = signAndExponent & 0x7fff;
  if (biasedExponent == 0 || (mantissa >> 63) == 0) {
    return std::nullopt;  // subnormal: far below any figure shown
  }
  // magnitude = mantissa x 2^(biasedExponent - 16383 - 63) = mantissa / 2^shift
  const int binaryExponent = biasedExponent - 16383 + 1;  // magnitude in [2^(b-1), 2^b)
  const int shift = 64 - binaryExponent;
  if (shift <= 0 || shift >= 128) {
    return std::nullopt;
  }
  // floor((b - 1) x log10(2)), exact for these exponents: the decimal exponent or one too low.
  int exponent = ((binaryExponent - 1) * 78913) >> 18;
  for (int attempt = 0; attempt < 2; ++attempt, ++exponent) {
    const int k = kSignificantDigits - 1 - exponent;
    if (k < 0 || k >= static_cast<int>(std::size(kPowersOfTen))) {
      return std::nullopt;
    }
    const Uint128 scaled = static_cast<Uint128>(mantissa) * kPowersOfTen[k];
    auto quotient = static_cast<std::uint64_t>(scaled >> shift);
    if (quotient >= kLargest18DigitsPlusOne) {
      continue;
    }
    if (quotient < kSmallest18Digits) {
      return std::nullopt;
    }
    const Uint128 remainder = scaled & ((static_cast<Uint128>(1) << shift) - 1);
    const Uint128 half = static_cast<Uint128>(1) << (shift - 1);
    if (remainder > half || (remainder == half && quotient % 2 == 1)) {
      ++quotient;
    }
    Significand result;
    if (quotient == kLargest18DigitsPlusOne) {
      quotient = kSmallest18Digits;
      ++exponent;
    }
    for (auto at = result.digits.rbegin(); at != result.digits.rend(); ++at, quotient /= 10) {
      *at = static_cast<char>('0' + quotient % 10);
    }
    result.exponent = exponent;
    return result;
  }
  return std::nullopt;
}

Significand SignificantDigits(long double magnitude) {
  if (magnitude == 0) {
    Significand zero;
    zero.digits.fill('0');
    return zero;
  }
  if (std::optional<Significand> digits = IntegerDigits(magnitude)) {
    return *digits;
  }
  return LibraryDigits(magnitude);
}

}  // namespace

std::string FormatInteger(std::int32_t value, int width) {
  return RightAligned(std::to_string(value), width);
}

std::string FormatFixed(long double value, int width, int decimals) {
  if (decimals < 0) {
    decimals = 0;
  }
  if (!std::isfinite(value)) {
    // No figure of the program is ever infinite or NaN; show something rather than misparse.
    char special[16];
    std::snprintf(special, sizeof special, "%Lf", value);
    return RightAligned(special, width);
  }
  const Significand significand = SignificantDigits(std::fabs(value));
  const std::string_view digits(significand.digits.data(), significand.digits.size());
  const int exponent = significand.exponent;

  // The digits stand for d1.d2...d18 x 10^exponent. Keep those down to the requested
  // decimal place; the first dropped digit decides the rounding.
  const int integerDigits = exponent + 1;
  const int kept = integerDigits + decimals;
  std::string keptDigits;  // the value in units of the last kept place
  if (kept <= 0) {
    // Everything is dropped; only when the leading digit itself is the first dropped one can it
    // round up, to one unit of the last place.
    keptDigits.assign(1, kept == 0 && digits[0] >= '5' ? '1' : '0');
  } else if (kept >= kSignificantDigits) {
    keptDigits.reserve(static_cast<std::size_t>(kept));
    keptDigits.append(digits);
    keptDigits.append(static_cast<std::size_t>(kept - kSignificantDigits), '0');
  } else {
    keptDigits.assign(digits.substr(0, static_cast<std::size_t>(kept)));
    if (digits[static_cast<std::size_t>(kept)] >= '5') {
      Increment(keptDigits);
    }
  }

  // Split into integer and decimal digits, with at least one integer digit.
  const std::size_t decimalCount = static_cast<std::size_t>(decimals);
  if (keptDigits.size() < decimalCount + 1) {
    keptDigits = std::string(decimalCount + 1 - keptDigits.size(), '0') + keptDigits;
  }
  std::string result;
  if (value < 0) {
    result.push_back('-');
  }
  result.append(keptDigits, 0, keptDigits.size() - decimalCount);
  result.push_back('.');
  result.append(keptDigits, keptDigits.size() - decimalCount, decimalCount);
  return RightAligned(std::move(result), width);
}

}  // namespace viewer
