// The sample data reads sanely: every report drawn from it shows each horizon's dollar change
// with the sign of its percent. The figures are derived and drawn by the viewer's own code.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "viewer/forecast_derivation.h"
#include "viewer/forecast_record.h"
#include "viewer/report_screen.h"
#include "viewer/testing/record_text.h"

namespace {

int Sign(long double value) {
  return (value > 0) - (value < 0);
}

// What is wrong with the horizons of the report of `text`, one line each; empty when each
// dollar change, as derived and as shown, has the sign of its percent (none for 0 percent).
std::vector<std::string> Contradictions(const std::string& text) {
  const viewer::ForecastFigures figures = viewer::DeriveForecast(
      viewer::DecodeForecastRecord(viewer::MakeForecastRecord(text)), viewer::kDampingDivisorValue);
  // The forecast row holds percent, dollar change and target of each horizon in turn.
  std::istringstream row(viewer::ForecastReportRows(figures)[viewer::kReportRows - 1]);
  std::vector<std::string> shown;
  for (std::string number; row >> number;) {
    shown.push_back(number);
  }
  std::vector<std::string> found;
  if (shown.size() != 3 * viewer::kHorizonCount) {
    found.push_back("forecast row of " + std::to_string(shown.size()) + " numbers");
    return found;
  }
  for (std::size_t n = 0; n < viewer::kHorizonCount; ++n) {
    const viewer::HorizonForecast& horizon = figures.horizons[n];
    const std::string& percent = shown[3 * n];
    const std::string& change = shown[3 * n + 1];
    const bool shownNegative = change.starts_with('-');
    if (Sign(horizon.dollarChange) != Sign(horizon.percent) ||
        shownNegative != (horizon.percent < 0)) {
      found.push_back("horizon " + std::to_string(n + 1) + ": percent " + percent +
                      ", dollar change " + change);
    }
  }
  return found;
}

// A record with the given stored percent and change fields on all three horizons.
std::string Record(const std::string& lastPrice, const std::string& percent,
                   const std::string& change) {
  std::string text = "TEST  930820001234";
  for (int i = 0; i < 6; ++i) {
    text += percent;
  }
  for (int i = 0; i < 6; ++i) {
    text += change;
  }
  return text + lastPrice + lastPrice + lastPrice + lastPrice;
}

TEST(SampleDataTest, ContradictionsAreFound) {
  struct Case {
    const char* what;
    std::string record;
    bool contradicts;
  };
  const Case cases[] = {
      {"agreeing, +10 percent and +$0.50", Record("001600", "5012", "50019"), false},
      {"agreeing, -10 percent and -$0.50", Record("001600", "4988", "49981"), false},
      {"agreeing, no change", Record("001600", "5000", "50000"), false},
      {"capped: the change follows the capped percent", Record("001600", "4940", "50064"), false},
      {"a penny: +$0.03 shows 0.0", Record("000001", "5006", "50001"), false},
      {"a penny: -$0.03 shows -0.0", Record("000001", "4994", "49999"), false},
      {"positive percent, negative change", Record("001600", "5012", "49990"), true},
      {"positive percent, -0.0", Record("000001", "5006", "49999"), true},
      {"negative percent, positive change", Record("001600", "4988", "50002"), true},
      {"negative percent, no change", Record("000001", "4994", "50000"), true},
      {"no change in percent, a dollar change", Record("001600", "5000", "49998"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!Contradictions(c.record).empty(), c.contradicts) << c.what << ": " << c.record;
  }
}

TEST(SampleDataTest, EveryReportsDollarChangesHaveTheSignOfTheirPercents) {
  // The chosen records that show particular figures keep the stored fields they show them with.
  const std::set<std::string> chosen = {"ABC   ", "DROP  ", "BIGCAP", "CENTUM", "NEARLY", "Y2K   "};
  for (const char* file : {DATA_DIR "/otc_forecasts.txt", DATA_DIR "/nyse_amex_forecasts.txt"}) {
    std::ifstream records(file);
    ASSERT_TRUE(records) << file;
    int checked = 0;
    for (std::string record; std::getline(records, record);) {
      ASSERT_EQ(record.size(), viewer::kForecastRecordLength) << file << ": " << record;
      if (chosen.contains(record.substr(0, viewer::kSymbolLength))) {
        continue;
      }
      ++checked;
      for (const std::string& contradiction : Contradictions(record)) {
        ADD_FAILURE() << file << ": " << record.substr(0, viewer::kForecastKeyLength) << " "
                      << contradiction;
      }
    }
    EXPECT_GT(checked, 900) << file;
  }
}

}  // namespace
