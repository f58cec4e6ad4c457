#include "viewer/number_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace viewer {
namespace {

TEST(NumberFormatTest, Integers) {
  struct Case {
    std::int32_t value;
    int width;
    std::string text;
  };
  const Case cases[] = {
      {930820, 0, "930820"},
      {107, 0, "107"},
      {0, 0, "0"},
      {1234, 6, "  1234"},
      {-35, 9, "      -35"},
      {10, 8, "      10"},
      {1234567, 6, "1234567"},  // wider than the width: written in full
      {-2147483647 - 1, 3, "-2147483648"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatInteger(c.value, c.width), c.text) << c.value << " width " << c.width;
  }
}

TEST(NumberFormatTest, FixedNotation) {
  struct Case {
    long double value;
    int width;
    int decimals;
    std::string text;
  };
  const Case cases[] = {
      {12.0625L, 8, 3, "  12.063"},
      {12.03125L, 8, 3, "  12.031"},
      {12.25L, 8, 1, "    12.3"},
      {-12.25L, 8, 1, "   -12.3"},
      {-0.04L, 8, 1, "    -0.0"},  // negative, even when it rounds to zero
      {12345.5L, 8, 3, "12345.500"},
      {0.03125L, 8, 3, "   0.031"},
      {0.0L, 8, 3, "   0.000"},
      {-0.0L, 8, 3, "   0.000"},  // zero is not negative, whatever its sign bit
      {9.96L, 8, 1, "    10.0"},
      {-99999.95L, 4, 1, "-100000.0"},
      {0.5L, 1, 0, "1."},
      {0.4L, 0, 0, "0."},
      {0.0004L, 0, 3, "0.000"},
      {0.0005L, 0, 3, "0.001"},
      // A few units of the last place short of 0.05: the 18 digits already read 5.000...,
      // so the shown tenth is raised although the exact value lies below the half.
      {std::nextafter(std::nextafter(0.05L, 0.0L), 0.0L), 0, 1, "0.1"},
      // The largest value below 1: its 18 digits round up to 1.000..., one digit more than the
      // value has before the point.
      {std::nextafter(1.0L, 0.0L), 0, 3, "1.000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFixed(c.value, c.width, c.decimals), c.text)
        << static_cast<double>(c.value) << " " << c.width << ":" << c.decimals;
  }
}

// The exact decimal expansion of a finite long double, which is a dyadic rational
// m x 2^e: the digits and how many of them stand before the point.
struct Exact {
  std::string digits;
  std::size_t integerDigits;
};

// Digit strings, most significant first.
void MultiplySmall(std::string& digits, int factor) {
  int carry = 0;
  for (auto at = digits.rbegin(); at != digits.rend(); ++at) {
    const int product = (*at - '0') * factor + carry;
    *at = static_cast<char>('0' + product % 10);
    carry = product / 10;
  }
  while (carry > 0) {
    digits = static_cast<char>('0' + carry % 10) + digits;
    carry /= 10;
  }
}

Exact ExactDecimal(long double magnitude) {
  int exponent = 0;
  const long double fraction = std::frexp(magnitude, &exponent);
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 64));
  exponent -= 64;  // magnitude = mantissa x 2^exponent
  std::string digits = std::to_string(mantissa);
  if (exponent >= 0) {
    for (int i = 0; i < exponent; ++i) {
      MultiplySmall(digits, 2);
    }
    return {digits, digits.size()};
  }
  // m / 2^k = m x 5^k / 10^k
  const auto k = static_cast<std::size_t>(-exponent);
  for (std::size_t i = 0; i < k; ++i) {
    MultiplySmall(digits, 5);
  }
  if (digits.size() <= k) {
    digits = std::string(k + 1 - digits.size(), '0') + digits;
  }
  return {digits, digits.size() - k};
}

// Rounds the digit string at `at` digits (at >= 0): up when `up` says so for the dropped tail.
// Returns the kept digits with zeros in place of the dropped ones; the string may grow by one.
template <typename Up>
void RoundAt(Exact& exact, std::size_t at, Up up) {
  if (at >= exact.digits.size()) {
    return;
  }
  const std::string tail = exact.digits.substr(at);
  const bool raise = up(at == 0 ? '0' : exact.digits[at - 1], tail);
  std::fill(exact.digits.begin() + static_cast<std::ptrdiff_t>(at), exact.digits.end(), '0');
  if (!raise) {
    return;
  }
  std::size_t i = at;
  while (i > 0 && exact.digits[i - 1] == '9') {
    exact.digits[--i] = '0';
  }
  if (i == 0) {
    exact.digits = '1' + exact.digits;
    ++exact.integerDigits;
  } else {
    ++exact.digits[i - 1];
  }
}

// What the fixed format must show, computed from the exact value: 18 significant digits by
// round-half-even on the exact tail, then the half-away rule on those digits.
std::string Oracle(long double value, int width, int decimals) {
  Exact exact = ExactDecimal(std::fabs(value));
  const std::size_t first = exact.digits.find_first_not_of('0');
  if (first != std::string::npos) {
    RoundAt(exact, first + 18, [](char last, const std::string& tail) {
      std::string half(tail.size(), '0');
      half[0] = '5';
      if (tail != half) {
        return tail > half;
      }
      return (last - '0') % 2 == 1;
    });
  }
  const auto d = static_cast<std::size_t>(decimals);
  exact.digits.append(d + 1, '0');  // room for the decimals and the first dropped digit
  RoundAt(exact, exact.integerDigits + d,
          [](char, const std::string& tail) { return tail[0] >= '5'; });
  std::string integer = exact.digits.substr(0, exact.integerDigits);
  integer.erase(0, std::min(integer.find_first_not_of('0'), integer.size()));
  if (integer.empty()) {
    integer.assign(1, '0');
  }
  std::string text =
      (value < 0 ? "-" : "") + integer + "." + exact.digits.substr(exact.integerDigits, d);
  if (text.size() < static_cast<std::size_t>(width)) {
    return std::string(static_cast<std::size_t>(width) - text.size(), ' ') + text;
  }
  return text;
}

TEST(NumberFormatTest, OracleAgreesOnTheWorkedExamples) {
  EXPECT_EQ(Oracle(12.0625L, 8, 3), "  12.063");
  EXPECT_EQ(Oracle(-0.04L, 8, 1), "    -0.0");
  EXPECT_EQ(Oracle(12345.5L, 8, 3), "12345.500");
  EXPECT_EQ(Oracle(123456789012345678.5L, 0, 0), "123456789012345678.");  // tie: to even
  EXPECT_EQ(Oracle(123456789012345679.5L, 0, 0), "123456789012345680.");
}

TEST(NumberFormatTest, MatchesTheExactComputation) {
  std::mt19937_64 random(20260820);
  std::vector<long double> values;
  // What the report shows: singles in thirty-seconds and damped changes, and extended sums.
  std::uniform_int_distribution<std::int32_t> field(-50000, 999999);
  for (int i = 0; i < 2000; ++i) {
    const float price = static_cast<float>(field(random) / 32.0L);
    const float change = static_cast<float>(field(random) / 32.0L / 1.2000000476837158203125L);
    values.push_back(price);
    values.push_back(change);
    values.push_back(static_cast<long double>(price) + static_cast<long double>(change));
  }
  // Any significand at many scales.
  std::uniform_int_distribution<int> scale(-70, 60);
  for (int i = 0; i < 3000; ++i) {
    values.push_back(std::ldexp(static_cast<long double>(random()), scale(random) - 63));
  }
  // Near halves of the shown place, a few units of the last place either side.
  std::uniform_int_distribution<std::int64_t> unit(0, 100000000);
  for (int i = 0; i < 500; ++i) {
    for (const long double place : {10.0L, 1000.0L}) {
      long double nearHalf = (static_cast<long double>(unit(random)) + 0.5L) / place;
      for (int step = 0; step < 4; ++step) {
        nearHalf = std::nextafter(nearHalf, 0.0L);
      }
      for (int step = 0; step < 9; ++step) {
        values.push_back(nearHalf);
        nearHalf = std::nextafter(nearHalf, 1e30L);
      }
    }
  }
  // Ties and near ties at the 18th significant digit.
  std::uniform_int_distribution<std::int64_t> big(100000000000000000, 999999999999999999);
  for (int i = 0; i < 500; ++i) {
    const std::int64_t even = big(random) / 2 * 2;
    const long double n = static_cast<long double>(even + i % 2);
    for (const long double fraction : {0.5L, 0.25L, 0.75L}) {
      values.push_back(n / 10.0L + fraction / 10.0L);
    }
    values.push_back(n + 0.5L);
  }

  int checked = 0;
  for (const long double magnitude : values) {
    for (const long double value : {magnitude, -magnitude}) {
      for (const int decimals : {0, 1, 3}) {
        ASSERT_EQ(FormatFixed(value, 8, decimals), Oracle(value, 8, decimals))
            << std::scientific << static_cast<double>(value) << " decimals " << decimals;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 60000);
}

}  // namespace
}  // namespace viewer
