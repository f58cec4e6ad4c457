/*
 * Draws the fixed screens on a model of the display and compares it cell by cell with the line
 * lists that the screens are built from. The lists are checked separately for their count and key
 * phrases, because a comparison with the same list cannot reveal wrong wording. Cursor checks
 * confirm how far the output advanced, including scrolling and wrapped lines. A last test checks
 * the margins and widths of the lines themselves.
 */
#include "viewer/information_screens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/testing/scripted_keys.h"
#include "editions/edition_profiles.h"
#include "viewer/product_settings.h"
#include "viewer/report_screen.h"

namespace viewer {
namespace {

using editions::kKestrelProfile;
using editions::kOspreyProfile;
using viewer::kProductSettings;

// Supplies a console wired to a screen model and scripted keys. No keys are scripted, since these
// screens do not wait for input.
class InformationScreensTest : public ::testing::Test {
 protected:
  InformationScreensTest() {
    // Each screen starts from a cleared screen, whatever stood there.
    console::WriteText(output_.screen(), std::string(2000, '#'));
  }

  // Compares rows first, first + 1, ... with `lines` cell for cell, trailing blanks included.
  void ExpectRows(int first, const std::vector<std::string>& lines, const char* what) {
    // Rows count from 1 and the list from 0, so entry i is expected on row first + i.
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const int row = first + static_cast<int>(i);
      std::string expected = lines[i];
      // Pads to the full width, so leftover characters to the right of the text fail the
      // comparison. It also cuts anything longer than a row, so wrapped text must be passed as
      // separate entries.
      expected.resize(console::kScreenColumns, ' ');
      EXPECT_EQ(console::RowText(output_.screen(), row), expected) << what << ", row " << row;
    }
  }
  void ExpectCursorAtStartOfRow(int row) {
    EXPECT_EQ(output_.screen().cursorRow, row);
    EXPECT_EQ(output_.screen().cursorColumn, 1);
  }

  // Declared before console_ because members are constructed in declaration order and console_ is
  // built from output_ and keys_.
  console::ModelOutput output_;
  console::ScriptedKeys keys_;
  console::Console console_{output_, keys_};
};

TEST_F(InformationScreensTest, IntroductionScrollsTwiceAndEndsWithTheKeyRequest) {
  for (const EditionProfile* profile : {&kKestrelProfile, &kOspreyProfile}) {
    // The second edition is drawn over the first one's screen, so it also depends on the clear.
    ShowIntroductionScreen(console_, *profile);
    const std::vector<std::string> lines = IntroductionLines(*profile);
    // An ASSERT, because the indexed checks below would read past the end of a shorter list.
    ASSERT_EQ(lines.size(), 26u);
    EXPECT_EQ(lines[3], std::string(79, ' '));
    EXPECT_EQ(lines[4], profile->headline);
    EXPECT_EQ(lines[5], profile->editionBanner);
    EXPECT_EQ(lines[6], " " + std::string(77, '='));
    EXPECT_TRUE(lines[8].starts_with(" THANK YOU FOR USING ChartProphet(tm)."));
    EXPECT_EQ(lines[10], " TO SUBSCRIBE TO ChartProphet, CONTACT: " +
                             std::string(kProductSettings.publisherName) + ",");
    EXPECT_TRUE(lines[13].starts_with(" DISCLAIMER:"));
    EXPECT_EQ(lines[25],
              " ********************** PRESS ANY KEY TO CONTINUE **********************.");
    EXPECT_EQ(lines[25].size(), 73u);
    for (const int blank : {0, 1, 2, 7, 12}) {
      EXPECT_EQ(lines[static_cast<std::size_t>(blank)], "") << "line " << blank + 1;
    }

    // Lines 3 to 26 on rows 1 to 24.
    ExpectRows(1, {lines.begin() + 2, lines.end()}, "introduction");
    // The final line end scrolls the key request up to row 24 and leaves an empty row behind it.
    ExpectRows(25, {""}, "introduction");
    ExpectCursorAtStartOfRow(25);
  }
}

TEST_F(InformationScreensTest, CaveatStandsOnRows8To24) {
  ShowCaveatScreen(console_);
  const std::vector<std::string> lines = CaveatLines();
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[0], " ********* IMPORTANT CAVEAT !!: ********** (PLEASE READ THIS!) ********* ");
  EXPECT_EQ(lines[0].size(), 73u);
  EXPECT_EQ(lines[13], "");
  // Seven empty entries check that the rows above the caveat were really cleared, not just
  // skipped.
  ExpectRows(1, std::vector<std::string>(7, ""), "caveat");
  ExpectRows(8, lines, "caveat");
  ExpectRows(25, {""}, "caveat");
  ExpectCursorAtStartOfRow(25);
}

TEST_F(InformationScreensTest, NotFoundScreens) {
  const std::string kestrelSuffix = " is NOT FOUND in this OTC data base.";
  const std::string ospreySuffix = " is NOT FOUND in this NYSE+AMEX data base.";
  struct Case {
    const char* name;
    const EditionProfile& profile;
    std::string symbol;
    std::vector<std::string> symbolRows;  // from row 4
    int cursorRow;
  };
  // The length is chosen to fill the row: 9 for the label, 35 for the symbol and 36 for the suffix
  // make 80. The other edition has 8 and 42, so it reaches 80 with 30 characters.
  const std::string long35(35, 'L');
  const std::string long40(40, 'M');
  const Case cases[] = {
      {"OTC", kKestrelProfile, "XYZ", {" SYMBOL: XYZ" + kestrelSuffix}, 15},
      {"NYSE+AMEX", kOspreyProfile, "XYZ", {" SYMBOL:XYZ" + ospreySuffix}, 13},
      {"empty symbol, OTC",
       kKestrelProfile,
       "",
       {" SYMBOL:  is NOT FOUND in this OTC data base."},
       15},
      {"empty symbol, NYSE+AMEX",
       kOspreyProfile,
       "",
       {" SYMBOL: is NOT FOUND in this NYSE+AMEX data base."},
       13},
      // Exactly 80 columns: the wrap leaves the cursor on row 5, and the line end moves on.
      {"OTC, 35 characters",
       kKestrelProfile,
       long35,
       {" SYMBOL: " + long35 + kestrelSuffix, ""},
       16},
      {"NYSE+AMEX, 30 characters",
       kOspreyProfile,
       long35.substr(5),
       {" SYMBOL:" + long35.substr(5) + ospreySuffix, ""},
       14},
      {"OTC, 40 characters",
       kKestrelProfile,
       long40,
       {(" SYMBOL: " + long40 + kestrelSuffix).substr(0, 80),
        (" SYMBOL: " + long40 + kestrelSuffix).substr(80)},
       16},
  };
  for (const Case& c : cases) {
    // The constructor fills the screen once per test, so it is refilled here for every case;
    // otherwise text left by the previous case could hide a missing line.
    console::WriteText(output_.screen(), std::string(2000, '#'));
    ShowNotFoundScreen(console_, c.profile, c.symbol);
    // Rebuilds the whole screen: three blank rows, the symbol's row or rows, a blank, then the
    // advice. A symbol line of exactly 80 columns brings an empty second entry, so two blank rows
    // precede the advice and the cursor ends one row lower.
    std::vector<std::string> expected = {"", "", ""};
    expected.insert(expected.end(), c.symbolRows.begin(), c.symbolRows.end());
    expected.push_back("");
    expected.insert(expected.end(), c.profile.notFoundAdvice.begin(),
                    c.profile.notFoundAdvice.end());
    // Filling up to the screen height makes the comparison cover the rows below the advice as
    // well.
    while (expected.size() < console::kScreenRows) {
      expected.push_back("");
    }
    ExpectRows(1, expected, c.name);
    // Checked apart from the text, since trailing blank rows look the same wherever the cursor
    // stands.
    ExpectCursorAtStartOfRow(c.cursorRow);
  }
}

TEST_F(InformationScreensTest, FarewellHasEighteenLines) {
  ShowFarewellScreen(console_);
  const std::vector<std::string> lines = FarewellLines();
  ASSERT_EQ(lines.size(), 18u);
  const std::string rule = " " + std::string(74, '*');
  EXPECT_TRUE(lines[3].starts_with(" WE THANK YOU FOR USING ChartProphet(tm)."));
  EXPECT_TRUE(lines[5].ends_with("TO SUBSCRIBE TO ChartProphet, PLEASE CONTACT:"));
  EXPECT_TRUE(lines[6].starts_with(" " + std::string(kProductSettings.publisherName)));
  EXPECT_TRUE(lines[7].ends_with("OUR BUSINESS HOURS ARE:"));
  EXPECT_EQ(lines[10],
            " " + std::string(kProductSettings.orderTelephone) + " during above hours only.");
  EXPECT_TRUE(lines[13].ends_with("TrendCrafter(tm)."));
  EXPECT_EQ(lines[14], rule);
  EXPECT_EQ(lines[17], rule);
  EXPECT_TRUE(lines[15].starts_with(" " + std::string(kProductSettings.rightsHolder)));
  for (const int blank : {0, 1, 2, 11}) {
    EXPECT_EQ(lines[static_cast<std::size_t>(blank)], "") << "line " << blank + 1;
  }

  ExpectRows(1, lines, "farewell");
  // Rows 19 to 25 must be blank: the 18 lines fit without scrolling and nothing of the old fill
  // may remain.
  ExpectRows(19, std::vector<std::string>(7, ""), "farewell");
  ExpectCursorAtStartOfRow(19);
}

// Every line a screen is made of, the ones built from the product settings included, keeps the
// one-blank margin and leaves column 80 free.
TEST_F(InformationScreensTest, EveryScreenLineFitsWithItsMargin) {
  std::vector<std::string> lines = CaveatLines();
  for (const auto& more :
       {IntroductionLines(kKestrelProfile), IntroductionLines(kOspreyProfile), FarewellLines()}) {
    lines.insert(lines.end(), more.begin(), more.end());
  }
  // Default figures are enough here, as the rows are examined for margin and width, not for their
  // numbers.
  const auto report = ForecastReportRows(ForecastFigures{});
  lines.insert(lines.end(), report.begin(), report.end() - 1);  // all but the forecast row
  for (const std::string& line : lines) {
    // Blank lines have no margin to check, and the introduction's row of 79 blanks would fail the
    // second-column test.
    if (line.empty() || line == std::string(79, ' ')) {
      continue;
    }
    // A line of 79 ends before the last column, so its line end moves down exactly one row; at 80
    // the wrap would add another.
    EXPECT_LE(line.size(), 79u) << "[" << line << "]";
    EXPECT_EQ(line[0], ' ') << "[" << line << "]";
    // The margin is exactly one blank, so the second character must not be blank. A line of one
    // character has none, and the 'x' lets it pass.
    EXPECT_NE(line.size() > 1 ? line[1] : 'x', ' ') << "[" << line << "]";
  }
}

}  // namespace
}  // namespace viewer
