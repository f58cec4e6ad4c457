/*
 * Runs hand-built record fields through DeriveForecast and compares the resulting dollars,
 * percents and changes with worked values. Fields supplies a plausible record in which horizon 1
 * carries the case under test. Results are compared for exact equality, so a change in precision
 * or in the order of rounding shows up here.
 */
#include "viewer/forecast_derivation.h"

#include <gtest/gtest.h>

namespace viewer {
namespace {

// 1.2 in single precision, as the program holds it.
constexpr float kDivisor = 1.2f;

// Takes raw field values, not dollars or percents: the price is in thirty-seconds and the biases
// are included. Fields(1600, 5012, 50019) therefore means a last price of 50.00, +12 percent and
// +19/32 dollar. Horizons 2 and 3 get the bare biases 5000 and 50000, which derive to zero.
ForecastFields Fields(std::int32_t lastPrice, std::int32_t percent1, std::int32_t change1) {
  ForecastFields fields;
  fields.symbol = std::string_view("ABC   ");
  fields.forecastDate = 930820;
  fields.volumeHundreds = 1234;
  fields.percent1 = percent1;
  fields.percent2 = fields.percent3 = 5000;
  fields.change1 = change1;
  fields.change2 = fields.change3 = 50000;
  fields.lastPrice = lastPrice;
  fields.highPrice = 1634;
  fields.lowPrice = 1568;
  fields.prevClosePrice = 1592;
  return fields;
}

TEST(ForecastDerivationTest, TheDivisorIsTheSingleNearestOnePointTwo) {
  // Widening a float to long double is exact, so the literal pins the full value of the single.
  EXPECT_EQ(static_cast<long double>(kDivisor), 1.2000000476837158203125L);
}

TEST(ForecastDerivationTest, PercentsAreDampedAndRoundedToNearest) {
  // A quotient that an exact 1.2 would put on a half falls just short of it and rounds toward
  // zero: 9, 21 and -9 would give 8, 18 and -8 with an exact 1.2 and ties to even.
  struct Case {
    std::int32_t field;
    std::int32_t percent;
  };
  const Case cases[] = {
      {5003, 2},  {5009, 7},  {5015, 12}, {5021, 17}, {4991, -7}, {5006, 5},
      {5012, 10}, {5060, 50}, {5000, 0},  {4997, -2}, {5030, 25},
  };
  for (const Case& c : cases) {
    // A last price of 0 sets the cap at 67, out of the way of these.
    const ForecastFigures figures = DeriveForecast(Fields(0, c.field, 50000), kDivisor);
    EXPECT_EQ(figures.horizons[0].percent, c.percent) << c.field;
  }
}

TEST(ForecastDerivationTest, PercentCapFollowsTheLastPrice) {
  struct Case {
    std::int32_t lastPrice;  // thirty-seconds
    std::int32_t cap;
  };
  // The cap falls as the price rises, then steps up at the fixed threshold: 99.96875 gives (80 -
  // 74.9765625) / 1.2 = 4.19, hence 4, while 100.00 gives 5.
  const Case cases[] = {
      {0, 67},     // 80 / 1.2
      {1600, 35},  // 50.00: 42.5 / 1.2
      {2992, 8},   // 93.50
      {3199, 4},   // 99.96875
      {3200, 5},   // 100.00: fixed from here on
      {4800, 5},   // 150.00
  };
  for (const Case& c : cases) {
    // Takes the price through DeriveForecast, so the cap is tested on the float that the
    // derivation itself uses.
    const float last = DeriveForecast(Fields(c.lastPrice, 5000, 50000), kDivisor).last;
    EXPECT_EQ(PercentCap(last, kDivisor), c.cap) << c.lastPrice;
  }
}

TEST(ForecastDerivationTest, HorizonsAreDampedThenCapped) {
  struct Case {
    const char* name;
    std::int32_t lastPrice;
    std::int32_t percentField;
    std::int32_t changeField;
    std::int32_t percent;
    float dollarChange;
  };
  // The cap is compared with the damped percent, not the stored one. At 50.00 a stored 42 damps to
  // 35, equals the cap and keeps its own change; a stored -60 damps to -50 and is cut to -35.
  const Case cases[] = {
      // 19/32 = 0.59375, damped: the single nearest 0.59375 / 1.2000000477.
      {"damped, under the cap", 1600, 5012, 50019, 10, 0x1.faaaaap-2f},
      {"64/32 damped", 1600, 5030, 50064, 25, 0x1.aaaaaap+0f},
      {"-1/32 damped", 392, 5000, 49999, 0, -0x1.aaaaaap-6f},
      {"capped below: -35 x 50 / 100 whatever the change", 1600, 4940, 49904, -35, -17.5f},
      {"capped above at 150.00", 4800, 5012, 50999, 5, 7.5f},
      {"capped at 93.50: 8 x 93.5 / 100", 2992, 5012, 50000, 8, 7.48f},
      {"capped at a last price of 0", 0, 5100, 50320, 67, 0.0f},
      {"equal to the cap: kept with its damped change", 1600, 5042, 50032, 35, 0x1.aaaaaap-1f},
  };
  for (const Case& c : cases) {
    const HorizonForecast h =
        DeriveForecast(Fields(c.lastPrice, c.percentField, c.changeField), kDivisor).horizons[0];
    EXPECT_EQ(h.percent, c.percent) << c.name;
    // The hexadecimal literals spell out the bits of the single, so this equality has no
    // tolerance.
    EXPECT_EQ(h.dollarChange, c.dollarChange) << c.name;
  }
}

TEST(ForecastDerivationTest, PricesInDollarsAndFieldsPassedThrough) {
  ForecastFields fields = Fields(1600, 5012, 50019);
  fields.percent2 = 5030;
  fields.percent3 = 4940;
  fields.change2 = 50064;
  fields.change3 = 49904;
  // The largest six-digit field: 999999 / 32 is still exact in a float, since 999999 needs fewer
  // than 24 bits.
  fields.highPrice = 999999;
  fields.lowPrice = 1;  // an all-blank field: 1/32 dollar
  const ForecastFigures figures = DeriveForecast(fields, kDivisor);
  EXPECT_EQ(figures.symbol.view(), "ABC   ");
  EXPECT_EQ(figures.forecastDate, 930820);
  EXPECT_EQ(figures.volumeHundreds, 1234);
  EXPECT_EQ(figures.last, 50.0f);
  EXPECT_EQ(figures.high, 31249.96875f);
  EXPECT_EQ(figures.low, 0.03125f);
  EXPECT_EQ(figures.prevClose, 49.75f);
  // Each horizon takes its own pair of fields.
  EXPECT_EQ(figures.horizons[0].percent, 10);
  // The three pairs differ, so a percent or change taken from the wrong horizon would fail here.
  EXPECT_EQ(figures.horizons[1].percent, 25);
  EXPECT_EQ(figures.horizons[1].dollarChange, 0x1.aaaaaap+0f);
  EXPECT_EQ(figures.horizons[2].percent, -35);
  EXPECT_EQ(figures.horizons[2].dollarChange, -17.5f);
}

}  // namespace
}  // namespace viewer
