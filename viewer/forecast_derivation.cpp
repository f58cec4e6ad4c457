#include "viewer/forecast_derivation.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace viewer {

float DampingDivisor = 0.0f;

// The figures must come out bit for bit as the x87 extended type forms them: every intermediate
// below is a long double, every stored value a float, and nothing is fused or reordered.
static_assert(std::numeric_limits<long double>::digits == 64,
              "long double must be the x87 80-bit extended type");

namespace {

using Extended = long double;

constexpr Extended kThirtySeconds = 32.0L;
constexpr std::int32_t kPercentBias = 5000;
constexpr std::int32_t kChangeBias = 50000;
constexpr float kFixedCapPrice = 100.0f;
constexpr Extended kPercentBase = 100.0L;
constexpr Extended kCapAtZero = 80.0L;
constexpr Extended kCapSlope = -0.75L;
constexpr std::int32_t kFixedCap = 5;

// Round to the nearest integer, ties to even (the default rounding mode).
std::int32_t RoundToInteger(Extended value) {
  return static_cast<std::int32_t>(std::nearbyint(value));
}

// A price in thirty-seconds as dollars: the quotient in extended precision, stored as a single
// (exact for every six-digit field).
float Dollars(std::int32_t thirtySeconds) {
  const Extended quotient = static_cast<Extended>(thirtySeconds) / kThirtySeconds;
  return static_cast<float>(quotient);
}

}  // namespace

std::int32_t PercentCap(float last, float dampingDivisor) {
  if (last >= kFixedCapPrice) {
    return kFixedCap;
  }
  const Extended product = kCapSlope * static_cast<Extended>(last);
  const Extended sum = kCapAtZero + product;
  const Extended quotient = sum / static_cast<Extended>(dampingDivisor);
  return RoundToInteger(quotient);
}

ForecastFigures DeriveForecast(const ForecastFields& fields, float dampingDivisor) {
  ForecastFigures figures;
  figures.symbol = fields.symbol;
  figures.forecastDate = fields.forecastDate;
  figures.volumeHundreds = fields.volumeHundreds;
  figures.last = Dollars(fields.lastPrice);
  figures.high = Dollars(fields.highPrice);
  figures.low = Dollars(fields.lowPrice);
  figures.prevClose = Dollars(fields.prevClosePrice);

  // The divisor is the single nearest 1.2, a little above it, widened exactly; a quotient that
  // an exact 1.2 would put on a half therefore falls just short of it.
  const Extended divisor = static_cast<Extended>(dampingDivisor);
  const std::int32_t cap = PercentCap(figures.last, dampingDivisor);

  // Each horizon pairs the percent and change fields of its number.
  const std::int32_t percentFields[kHorizonCount] = {fields.percent1, fields.percent2,
                                                     fields.percent3};
  const std::int32_t changeFields[kHorizonCount] = {fields.change1, fields.change2, fields.change3};
  for (std::size_t n = 0; n < kHorizonCount; ++n) {
    const std::int32_t stored = percentFields[n] - kPercentBias;
    const float storedChange = Dollars(changeFields[n] - kChangeBias);

    std::int32_t percent = RoundToInteger(static_cast<Extended>(stored) / divisor);
    float change = static_cast<float>(static_cast<Extended>(storedChange) / divisor);

    if (std::abs(percent) > cap) {
      percent = percent > 0 ? cap : -cap;
      // Recomputed from the capped percent and the last price; not damped a second time.
      const Extended product = static_cast<Extended>(percent) * static_cast<Extended>(figures.last);
      const Extended quotient = product / kPercentBase;
      change = static_cast<float>(quotient);
    }
    figures.horizons[n] = {percent, change};
  }
  return figures;
}

}  // namespace viewer
