/*
 * Builds the text of the fixed screens as lists of lines and writes them to a freshly cleared
 * console. The wording is kept in functions that return the lines, apart from the Show functions
 * that place them, so the text can be examined without a console. Edition wording comes from the
 * profile and contact details from kProductSettings. Placement rests on line counts: adding or
 * removing a line moves what follows and can change how far the screen scrolls.
 */
#include "viewer/information_screens.h"

#include <initializer_list>
#include <string_view>

#include "viewer/product_settings.h"

namespace viewer {
namespace {

// A screen line made of pieces; every screen line has the one-blank margin in front.
std::string Line(std::initializer_list<std::string_view> pieces) {
  std::string line(1, ' ');
  for (const std::string_view piece : pieces) {
    // Pieces are joined with nothing between them, so commas and blanks must be supplied by the
    // caller: Line({"A", ", ", "B"}) gives " A, B".
    line.append(piece);
  }
  return line;
}

// An empty entry becomes a blank row. The last entry gets a line end too, which leaves the cursor
// one row below the text, or scrolls the screen when that text stood on row 25.
void WriteLines(console::Console& console, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    console.WriteLine(line);
  }
}

// The line of the introduction under its blank top lines, the width of the screen but the last
// column.
constexpr std::size_t kIntroductionNoteWidth = 79;
// With the 17 caveat lines this fills rows 1 to 24, and the last line end reaches row 25 without
// scrolling. One more row would scroll the screen.
constexpr int kCaveatTopBlankRows = 7;

}  // namespace

// The headline and banner are copied as they stand, without Line, so the profile's strings must
// bring their own margin. The key request has to stay the last entry to land on row 24.
std::vector<std::string> IntroductionLines(const EditionProfile& profile) {
  return {
      "",
      "",
      "",
      std::string(kIntroductionNoteWidth, ' '),
      std::string(profile.headline),
      std::string(profile.editionBanner),
      " " + std::string(77, '='),
      "",
      " THANK YOU FOR USING ChartProphet(tm). FOR BEST RESULTS, PLEASE SUBSCRIBE TO",
      " OUR WEEKLY EDITIONS AND USE ONLY THE LATEST FORECASTS ON A REGULAR BASIS.",
      Line({"TO SUBSCRIBE TO ChartProphet, CONTACT: ", kProductSettings.publisherName, ","}),
      Line({kProductSettings.publisherStreet, ", ", kProductSettings.publisherCity}),
      "",
      " DISCLAIMER: The forecasts are dated, perishable information, derived from",
      " sources that are presumed reliable; their accuracy is not guaranteed.",
      " Forecasting stock prices is not an exact science, and no profit is",
      " guaranteed. The forecasts are for information only; they are not specific",
      " recommendations to buy or sell any security. Past performance does not",
      " guarantee future results.",
      " By using the forecasts you release the publisher, and everyone involved in",
      " designing, making, distributing and promoting ChartProphet, from all",
      " liabilities arising from their use.",
      " The program, the data and the forecasts are distributed as is, without",
      " warranty of any kind, express or implied, including any warranty of",
      " merchantability or fitness for a particular purpose.",
      " ********************** PRESS ANY KEY TO CONTINUE **********************.",
  };
}

// The blank rows above the text are not part of this list, so entry 0 is the heading itself.
std::vector<std::string> CaveatLines() {
  return {
      " ********* IMPORTANT CAVEAT !!: ********** (PLEASE READ THIS!) ********* ",
      " When a company splits its stock, or declares a stock dividend, the price of",
      " its shares drops sharply. Such a drop shifts the forecasts for that stock",
      " strongly toward the negative side: in the percent changes, in the amounts",
      " of price movement and in the price targets.",
      " Such forecasts are not correct: they err on the negative side.",
      " Therefore, do not rely on the forecasts of any stock that has had a split",
      " within the last 6 weeks.",
      " If the forecasts of a stock are negative, and the stock has had a split or",
      " a stock dividend within the last 6 weeks, wait until 6 weeks have passed",
      " from the date of the split or stock dividend before you rely on the",
      " forecasts of that stock. Until then, treat its negative forecasts as",
      " unreliable.",
      "",
      " The publisher does not keep track of stock splits or stock dividends, and",
      " they cannot be told from the price data alone: some stocks do fall sharply",
      " for other reasons.",
  };
}

// Several lines are joined from product settings, so their width depends on those values. A line
// that reaches 80 columns wraps and pushes the rest down a row.
std::vector<std::string> FarewellLines() {
  const std::string rule = " " + std::string(74, '*');
  return {
      "",
      "",
      "",
      " WE THANK YOU FOR USING ChartProphet(tm). FOR BEST RESULTS, PLEASE SUBSCRIBE",
      " TO OUR WEEKLY EDITIONS AND USE ONLY THE LATEST FORECASTS ON A REGULAR BASIS.",
      " TO SUBSCRIBE TO ChartProphet, PLEASE CONTACT:",
      Line({kProductSettings.publisherName, ", ", kProductSettings.publisherStreet}),
      Line({kProductSettings.publisherCity, ".   OUR BUSINESS HOURS ARE:"}),
      Line({kProductSettings.businessDays, ", ", kProductSettings.businessHours, "."}),
      " Please call us with your inquiries and orders at",
      Line({kProductSettings.orderTelephone, " during above hours only."}),
      "",
      " TO DO YOUR OWN ANALYSIS OF ANY STOCK, FUTURE OR MARKET INDEX, ANYTIME AND",
      " ANYWHERE, ORDER OUR FORECASTING PROGRAM TrendCrafter(tm).",
      rule,
      Line({kProductSettings.rightsHolder, " All rights reserved."}),
      Line({kProductSettings.publisherStreet, ", ", kProductSettings.publisherCity, ", telephone ",
            kProductSettings.orderTelephone}),
      rule,
  };
}

void ShowIntroductionScreen(console::Console& console, const EditionProfile& profile) {
  console.ClearScreen();
  WriteLines(console, IntroductionLines(profile));
}

void ShowCaveatScreen(console::Console& console) {
  console.ClearScreen();
  for (int row = 1; row <= kCaveatTopBlankRows; ++row) {
    console.WriteLineEnd();
  }
  WriteLines(console, CaveatLines());
}

void ShowNotFoundScreen(console::Console& console, const EditionProfile& profile,
                        const dossupport::Text& symbol) {
  console.ClearScreen();
  // Three line ends move the cursor from row 1 to row 4.
  for (int row = 1; row <= 3; ++row) {
    console.WriteLineEnd();
  }
  // WriteText leaves the cursor on the row, so label, symbol and suffix join into one line. Any
  // blank between label and symbol must come from the label, and an empty symbol simply closes the
  // gap.
  console.WriteText(profile.notFoundLabel);
  console.WriteText(symbol.view());
  console.WriteLine(profile.notFoundSuffix);
  // Leaves row 5 blank when the symbol line has not wrapped.
  console.WriteLineEnd();
  // The length of the advice decides where the cursor ends: nine entries from row 6 leave it on
  // row 15, seven leave it on row 13.
  for (const std::string_view line : profile.notFoundAdvice) {
    console.WriteLine(line);
  }
}

void ShowFarewellScreen(console::Console& console) {
  console.ClearScreen();
  WriteLines(console, FarewellLines());
}

}  // namespace viewer
