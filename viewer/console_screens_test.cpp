// The driver with the real screens, on the screen model, against a fake forecast file.
#include "viewer/console_screens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/program_exit.h"
#include "console/testing/scripted_keys.h"
#include "console/testing/snapshot_output.h"
#include "viewer/information_screens.h"
#include "viewer/viewer_driver.h"

namespace viewer {
namespace {

using console::TrimmedRow;

using console::SnapshotOutput;

// One record, ABC dated 930820; a search finds it for any key at or above its own.
class OneRecordFile : public ForecastFileAccess {
 public:
  void StartRecordManager() override {}
  void OpenForecastFile() override {}
  RecordManagerStatus FindLatestForecast(const dossupport::Text& tickerSymbol) override {
    return tickerSymbol.view().substr(0, 6) >= record_.symbol() ? 0 : 9;
  }
  const ForecastRecord& RecordBuffer() const override { return record_; }
  void CloseForecastFile() override {}
  void StopRecordManager() override {}

 private:
  ForecastRecord record_ = MakeForecastRecord(
      "ABC   930820001234501250304940500050005000500195006449904500005000050000"
      "001600001634001568001592");
};

TEST(ConsoleScreensTest, AWholeRunOfEachEdition) {
  struct Case {
    const editions::EditionProfile& profile;
    std::string notFoundLine;
    int notFoundCursorRow;
  };
  const Case cases[] = {
      {editions::kKestrelProfile, " SYMBOL: XYZ is NOT FOUND in this OTC data base.", 15},
      {editions::kOspreyProfile, " SYMBOL:XYZ is NOT FOUND in this NYSE+AMEX data base.", 13},
  };
  const std::string prompt = " PLEASE ENTER TICKER SYMBOL, (OR ! TO QUIT):";
  for (const Case& c : cases) {
    SnapshotOutput output;
    console::ScriptedKeys keys({"\x1a", "abc\n", "xyz\n", "!\n"});
    console::Console console(output, keys);
    ConsoleScreens screens(console);
    OneRecordFile file;
    const int exitCode = console::RunProgram([&] {
      return RunViewer({console, c.profile, screens, file});
    });
    output.Flush();
    const std::string edition(c.profile.editionBanner);
    EXPECT_EQ(exitCode, 0);
    ASSERT_EQ(output.snapshots.size(), 5u) << edition;

    // The introduction's key wait, then the first prompt below the caveat.
    EXPECT_EQ(TrimmedRow(output.snapshots[0], 4), c.profile.editionBanner);
    EXPECT_EQ(TrimmedRow(output.snapshots[0], 24),
              " ********************** PRESS ANY KEY TO CONTINUE **********************.");
    EXPECT_EQ(console::RowText(output.snapshots[1], 7).substr(0, 73), CaveatLines()[0]);
    EXPECT_EQ(TrimmedRow(output.snapshots[1], 25), prompt);

    // The report, scrolled up one row by the next pass: forecast row on 23.
    EXPECT_EQ(TrimmedRow(output.snapshots[2], 11),
              " STOCK TICKER SYMBOL: ABC      DATE OF FORECAST (YYMMDD): 930820");
    EXPECT_EQ(TrimmedRow(output.snapshots[2], 23),
              "      10     0.5    50.5        25     1.7    51.7      -35   -17.5    32.5");
    EXPECT_EQ(TrimmedRow(output.snapshots[2], 24), "");
    EXPECT_EQ(TrimmedRow(output.snapshots[2], 25), prompt);

    // The not-found screen stays as drawn, its cursor row moved on by one line end.
    EXPECT_EQ(TrimmedRow(output.snapshots[3], 4), c.notFoundLine) << edition;
    const std::string_view typing = c.profile.notFoundAdvice[c.profile.notFoundAdvice.size() - 2];
    EXPECT_EQ(TrimmedRow(output.snapshots[3], c.notFoundCursorRow - 2), typing) << edition;
    EXPECT_EQ(TrimmedRow(output.snapshots[3], 25), prompt);

    // The farewell is left on the screen.
    const console::ScreenModel& last = output.snapshots[4];
    const std::vector<std::string> farewell = FarewellLines();
    for (int row = 1; row <= 18; ++row) {
      EXPECT_EQ(TrimmedRow(last, row), farewell[static_cast<std::size_t>(row - 1)]) << row;
    }
    EXPECT_EQ(last.cursorRow, 19);
  }
}

}  // namespace
}  // namespace viewer
