// The figures a forecast report shows, derived from a decoded record: prices in dollars and,
// for each horizon, a damped and capped percent with its dollar change.
#pragma once

#include <array>
#include <cstdint>

#include "dossupport/short_text.h"
#include "viewer/forecast_record.h"

namespace viewer {

// The damping divisor of the forecasts: 1.2 held in single precision, a little above 1.2.
// The viewer driver sets it before anything else; nothing else writes it.
extern float DampingDivisor;
inline constexpr float kDampingDivisorValue = 1.2f;

struct HorizonForecast {
  std::int32_t percent = 0;  // whole percent, damped and capped
  float dollarChange = 0.0f;
};

// Every real is a single, as stored; the net change and the targets are not stored but formed
// in extended precision where they are shown.
struct ForecastFigures {
  dossupport::ShortText<kSymbolLength> symbol;
  std::int32_t forecastDate = 0;
  std::int32_t volumeHundreds = 0;
  float last = 0.0f;
  float high = 0.0f;
  float low = 0.0f;
  float prevClose = 0.0f;
  // "1 to 3 Weeks", "2 to 6 Weeks", "3 to 9 Weeks", in this order.
  std::array<HorizonForecast, kHorizonCount> horizons{};
};

// The percents and dollar changes are divided by `dampingDivisor`; a percent beyond the cap
// that the last price sets is cut back to it and its change recomputed from the last price.
ForecastFigures DeriveForecast(const ForecastFields& fields, float dampingDivisor);

// The largest percent magnitude left standing for a last price in dollars.
std::int32_t PercentCap(float last, float dampingDivisor);

}  // namespace viewer
