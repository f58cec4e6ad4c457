/*
 * Checks the forecast report cell by cell on a modelled screen. Each test passes a 96-character
 * record text to the fixture, which draws it through the real decoding, derivation and layout,
 * then reads the screen back as full-width rows. One test compares the whole screen, one the
 * alignment of values under headings, and one single fields after edits to the same base record.
 * The drawing depends on the global DampingDivisor, so it must be set before the first draw.
 */
#include "viewer/report_screen.h"

#include <gtest/gtest.h>

#include <string>

#include "console/testing/scripted_keys.h"
#include "viewer/product_settings.h"
#include "viewer/testing/record_text.h"

namespace viewer {
namespace {

// symbol, date, volume, percents 1-6, changes 1-6, last, high, low, previous close
const std::string kAbcRecord =
    "ABC   930820001234501250304940500050005000500195006449904500005000050000"
    "001600001634001568001592";

class ReportScreenTest : public ::testing::Test {
 protected:
  // ShowForecastReport takes the divisor from a global that RunViewer normally sets at start-up.
  // These tests bypass RunViewer, so without this line the figures would depend on whatever value
  // the global held before.
  ReportScreenTest() { DampingDivisor = kDampingDivisorValue; }

  // Draws the report of a record and returns the 80 cells of each row.
  std::vector<std::string> Draw(const std::string& text) {
    ShowForecastReport(console_, MakeForecastRecord(text));
    std::vector<std::string> rows;
    for (int row = 1; row <= console::kScreenRows; ++row) {
      rows.push_back(console::RowText(output_.screen(), row));
    }
    return rows;
  }

  // The output and keys are declared before the console because members are constructed in
  // declaration order and the console is built from both.
  console::ModelOutput output_;
  console::ScriptedKeys keys_;
  console::Console console_{output_, keys_};
};

// RowText keeps trailing blanks, so expected rows are filled to the screen width before an exact
// comparison.
std::string Padded(std::string row) {
  row.resize(console::kScreenColumns, ' ');
  return row;
}

TEST_F(ReportScreenTest, TheWorkedExampleRowByRow) {
  // Whatever stood on the screen before is cleared.
  console::WriteText(output_.screen(), std::string(2000, '#'));
  const std::vector<std::string> rows = Draw(kAbcRecord);
  const auto& settings = viewer::kProductSettings;
  // Prices are in 32nds: 1600 is 50.000, and 1634 is 51.0625, shown as 51.063. Percents are stored
  // around 5000 and changes, also in 32nds, around 50000; both are divided by 1.2. So 5012 gives
  // 12 / 1.2 = 10, and 50019 gives 19 / 32 / 1.2 = 0.49, shown as 0.5. The third percent, 4940,
  // would be -50 but is limited to -35, and its change becomes 35 percent of 50, -17.5, instead of
  // -2.5.
  const std::string expected[] = {
      "",
      " ChartProphet(tm) FORECASTS WITH DIRECTION, PERCENT, MAGNITUDE, TARGET & TIME",
      "",
      " " + std::string(settings.legalNotice),
      " Always Use The Latest Weekly Forecasts For Greatest Profits & Safety.",
      " " + std::string(settings.orderingLine),
      " To print the Screen, ready printer, (i.e. turn printer on and on-line)",
      " then keep the <Shift> key down, while you press the <Print Scrn> key.",
      "",
      " ********************** SUMMARY OF TRADING ACTIVITY ***********************",
      "",
      " STOCK TICKER SYMBOL: ABC      DATE OF FORECAST (YYMMDD): 930820",
      "",
      " LAST:  50.000   HIGH:  51.063   LOW:  49.000  PREV.CLOSE:  49.750",
      "",
      " NET CHANGE:   0.250    VOLUME:   123400",
      "",
      " ********************** SUMMARY OF PRICE FORECASTS ************************",
      "",
      " <==== 1 to 3 Weeks ====> <==== 2 to 6 Weeks ====> <==== 3 to 9 Weeks ====>",
      "",
      " PERCENT $CHANGE $TARGET   PERCENT $CHANGE $TARGET  PERCENT $CHANGE $TARGET ",
      "",
      //  1-8     9-16    17-24     25-34   35-42   43-50    51-59   60-67   68-75
      "      10     0.5    50.5        25     1.7    51.7      -35   -17.5    32.5",
      "",
  };
  // This must stop the test on a mismatch, because the loop below indexes the expected rows by the
  // drawn row count.
  ASSERT_EQ(std::size(expected), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i], Padded(expected[i])) << "row " << i + 1;
  }
  // These widths check the literals above, not the drawing: padding hides a lost trailing blank,
  // such as the one that ends row 22.
  EXPECT_EQ(expected[1].size(), 77u);
  EXPECT_EQ(expected[4].size(), 70u);
  EXPECT_EQ(expected[6].size(), 71u);
  EXPECT_EQ(expected[7].size(), 70u);
  EXPECT_EQ(expected[9].size(), 75u);
  EXPECT_EQ(expected[11].size(), 64u);
  EXPECT_EQ(expected[17].size(), 75u);
  EXPECT_EQ(expected[19].size(), 75u);
  EXPECT_EQ(expected[21].size(), 76u);
  // One line end too many would leave the cursor here as well, but would scroll the report, which
  // the row comparison catches.
  EXPECT_EQ(output_.screen().cursorRow, 25);
  EXPECT_EQ(output_.screen().cursorColumn, 1);
}

TEST_F(ReportScreenTest, EachForecastValueEndsUnderTheLastLetterOfItsHeading) {
  const std::vector<std::string> rows = Draw(kAbcRecord);
  const std::string& headings = rows[21];
  const std::string& values = rows[23];
  // 1-based end columns of the nine values.
  const std::size_t ends[] = {8, 16, 24, 34, 42, 50, 59, 67, 75};
  // With 1-based end columns, index end - 1 is the last character and index end the blank after
  // it.
  for (const std::size_t end : ends) {
    EXPECT_NE(values[end - 1], ' ') << "value ending at " << end;
    EXPECT_EQ(values[end], ' ') << "value ending at " << end;
    EXPECT_NE(headings[end - 1], ' ') << "heading ending at " << end;
    EXPECT_EQ(headings[end], ' ') << "heading ending at " << end;
  }
  // The horizon headings span columns 2-25, 27-50 and 52-75.
  EXPECT_EQ(rows[19].substr(1, 24), "<==== 1 to 3 Weeks ====>");
  EXPECT_EQ(rows[19].substr(26, 24), "<==== 2 to 6 Weeks ====>");
  EXPECT_EQ(rows[19].substr(51, 24), "<==== 3 to 9 Weeks ====>");
}

TEST_F(ReportScreenTest, FieldsAndHowTheyShow) {
  struct Case {
    const char* name;
    std::vector<std::pair<RecordField, std::string>> fields;  // replaced in the ABC record
    std::size_t row;                                          // 1-based
    std::size_t column;                                       // 1-based
    std::string text;
  };
  // A last price of 392 is 12.25, which puts a target exactly on a rounding half. At 150.00 the
  // percents 10, 25 and -50 are all limited to 5 in size, and 5 percent of 150 gives the change of
  // 7.5.
  const Case cases[] = {
      {"leading zeros of the date are not shown",
       {{kForecastDateField, "000107"}},
       12,
       57,
       ": 107 "},
      {"an all-blank price field is 1/32", {{kHighPriceField, "      "}}, 14, 23, "   0.031"},
      {"50.03125", {{kHighPriceField, "001601"}}, 14, 23, "  50.031"},
      {"a price wider than its field moves the rest of the row",
       {{kLastPriceField, "999999"}},
       14,
       1,
       " LAST:31249.969   HIGH:  51.063"},
      {"net change with an equal previous close",
       {{kLastPriceField, "000392"}, {kPrevClosePriceField, "000392"}},
       16,
       1,
       " NET CHANGE:   0.000"},
      {"negative net change", {{kLastPriceField, "000392"}}, 16, 1, " NET CHANGE: -37.500"},
      {"no change at 12.25: the exact half of the target rounds away from zero",
       {{kLastPriceField, "000392"}, {kPercentFields[0], "5000"}, {kChangeFields[0], "50000"}},
       24,
       1,
       "       0     0.0    12.3"},
      {"-1/32 at 12.25: damped to -0.026, shown as -0.0, target 12.2",
       {{kLastPriceField, "000392"}, {kPercentFields[1], "5000"}, {kChangeFields[1], "49999"}},
       24,
       25,
       "         0    -0.0    12.2"},
      {"a target a single-precision sum would round up: 4.65625 + 31.0937488 is 35.7",
       {{kLastPriceField, "000149"}, {kPercentFields[0], "4928"}, {kChangeFields[0], "51194"}},
       24,
       9,
       "    31.1    35.7"},
      {"a capped percent at 150.00",
       {{kLastPriceField, "004800"}},
       24,
       1,
       "       5     7.5   157.5         5     7.5   157.5       -5    -7.5   142.5"},
  };
  for (const Case& c : cases) {
    std::string text = kAbcRecord;
    for (const auto& [field, value] : c.fields) {
      // Each replacement must fill its field exactly, since a shorter or longer one would shift
      // every later field; the length check below catches that.
      text.replace(field.offset, field.width, value);
    }
    ASSERT_EQ(text.size(), kForecastRecordLength) << c.name;
    const std::vector<std::string> rows = Draw(text);
    // Only the cells covered by the expected text are compared, so its leading and trailing blanks
    // count and the rest of the row is ignored.
    EXPECT_EQ(rows[c.row - 1].substr(c.column - 1, c.text.size()), c.text) << c.name << "\n"
                                                                           << rows[c.row - 1];
  }
}

}  // namespace
}  // namespace viewer
