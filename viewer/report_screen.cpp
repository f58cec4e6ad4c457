/*
 * Turns one forecast record into the text rows of the report and writes them to the console.
 * ShowForecastReport decodes the record and derives its figures, ForecastReportRows lays them out
 * among fixed headings, and the console receives the finished rows in order. The column widths and
 * the heading texts depend on each other, so a change to one needs the same change in the other.
 */
#include "viewer/report_screen.h"

#include <initializer_list>
#include <string_view>

#include "viewer/number_format.h"
#include "viewer/product_settings.h"

namespace viewer {
namespace {

using Extended = long double;

// Eight columns with three decimals hold up to 9999.999, or -999.999; a longer figure is written
// in full and pushes the rest of its row to the right.
constexpr int kPriceWidth = 8;
constexpr int kPriceDecimals = 3;
constexpr int kVolumeWidth = 6;
constexpr int kForecastWidth = 8;
constexpr int kForecastDecimals = 1;
// Each horizon's percent ends under the last letter of its PERCENT heading.
constexpr int kPercentWidths[kHorizonCount] = {8, 10, 9};

// A row made of pieces written one after the other.
std::string Row(std::initializer_list<std::string_view> pieces) {
  std::string row;
  row.reserve(console::kScreenColumns);
  for (const std::string_view piece : pieces) {
    row.append(piece);
  }
  return row;
}

std::string Price(Extended dollars) {
  return FormatFixed(dollars, kPriceWidth, kPriceDecimals);
}

// The forecast row: percent, dollar change and target of each horizon.
std::string ForecastRow(const ForecastFigures& figures) {
  std::string row;
  row.reserve(console::kScreenColumns);
  for (std::size_t n = 0; n < kHorizonCount; ++n) {
    const HorizonForecast& horizon = figures.horizons[n];
    // The target is formed in extended precision and not stored as a single first.
    const Extended target =
        static_cast<Extended>(figures.last) + static_cast<Extended>(horizon.dollarChange);
    // Widths 8, 10 and 9, each followed by two figures of 8, end the three groups at columns 24,
    // 50 and 75, under the last letter of each $TARGET.
    row += FormatInteger(horizon.percent, kPercentWidths[n]);
    row += FormatFixed(horizon.dollarChange, kForecastWidth, kForecastDecimals);
    // The target comes from the unrounded change: a last price of 10.03125 and a change of 0.03125
    // show 0.0 and 10.1.
    row += FormatFixed(target, kForecastWidth, kForecastDecimals);
  }
  return row;
}

}  // namespace

// A list with fewer rows than kReportRows still compiles and leaves empty rows at the end; one
// with more does not compile.
std::array<std::string, kReportRows> ForecastReportRows(const ForecastFigures& figures) {
  const auto& settings = viewer::kProductSettings;
  // Not stored either: formed in extended precision as it is shown.
  const Extended netChange =
      static_cast<Extended>(figures.last) - static_cast<Extended>(figures.prevClose);
  return {
      "",
      " ChartProphet(tm) FORECASTS WITH DIRECTION, PERCENT, MAGNITUDE, TARGET & TIME",
      "",
      Row({" ", settings.legalNotice}),
      " Always Use The Latest Weekly Forecasts For Greatest Profits & Safety.",
      Row({" ", settings.orderingLine}),
      " To print the Screen, ready printer, (i.e. turn printer on and on-line)",
      " then keep the <Shift> key down, while you press the <Print Scrn> key.",
      "",
      " ********************** SUMMARY OF TRADING ACTIVITY ***********************",
      "",
      Row({" STOCK TICKER SYMBOL: ", figures.symbol.view(),
           "   DATE OF FORECAST (YYMMDD): ", FormatInteger(figures.forecastDate, 0)}),
      "",
      Row({" LAST:", Price(figures.last), "   HIGH:", Price(figures.high),
           "   LOW:", Price(figures.low), "  PREV.CLOSE:", Price(figures.prevClose)}),
      "",
      Row({" NET CHANGE:", Price(netChange),
           "    VOLUME: ", FormatInteger(figures.volumeHundreds, kVolumeWidth), "00"}),
      "",
      " ********************** SUMMARY OF PRICE FORECASTS ************************",
      "",
      " <==== 1 to 3 Weeks ====> <==== 2 to 6 Weeks ====> <==== 3 to 9 Weeks ====>",
      "",
      " PERCENT $CHANGE $TARGET   PERCENT $CHANGE $TARGET  PERCENT $CHANGE $TARGET ",
      "",
      ForecastRow(figures),
  };
}

void ShowForecastReport(console::Console& console, const ForecastRecord& record) {
  // Finished before the screen is cleared, so an exception here would leave the previous screen
  // standing.
  const ForecastFigures figures = DeriveForecast(DecodeForecastRecord(record), DampingDivisor);
  console.ClearScreen();
  for (const std::string& row : ForecastReportRows(figures)) {
    console.WriteLine(row);
  }
}

}  // namespace viewer
