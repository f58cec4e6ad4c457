#include "viewer/viewer_driver.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "console/program_exit.h"
#include "console/testing/screen_rows.h"
#include "console/testing/scripted_keys.h"
#include "editions/edition_profiles.h"
#include "viewer/forecast_derivation.h"
#include "viewer/information_screens.h"
#include "viewer/report_screen.h"
#include "viewer/testing/memory_forecast_file.h"
#include "viewer/testing/record_text.h"

namespace viewer {
namespace {

using console::TrimmedRow;

// What stands on the screen, named by a line that only that screen has: "report" with the
// report's symbol and date, "not found [symbol]", "intro", "caveat", "farewell", or "?".
std::string ScreenOn(const console::ScreenModel& screen, const EditionProfile& profile) {
  const auto trimmed = [](std::string line) {
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
  };
  constexpr std::string_view kReportSymbol = " STOCK TICKER SYMBOL: ";
  constexpr std::string_view kReportDate = "DATE OF FORECAST (YYMMDD): ";
  for (int row = 1; row <= console::kScreenRows; ++row) {
    const std::string text = TrimmedRow(screen, row);
    const std::size_t suffix = text.find(profile.notFoundSuffix);
    if (text.starts_with(kReportSymbol) && text.find(kReportDate) != std::string::npos) {
      return "report " + text.substr(kReportSymbol.size(), 6) + " " +
             text.substr(text.find(kReportDate) + kReportDate.size());
    }
    if (text.starts_with(profile.notFoundLabel) && suffix != std::string::npos) {
      const std::size_t from = profile.notFoundLabel.size();
      return "not found [" + text.substr(from, suffix - from) + "]";
    }
    if (text == trimmed(FarewellLines()[3])) {
      return "farewell";
    }
    if (text == trimmed(CaveatLines()[0])) {
      return "caveat";
    }
    if (text == profile.editionBanner) {
      return "intro";
    }
  }
  return "?";
}

// The screen model, which logs what is shown each time the program makes its output visible
// (before every wait for keys, and when the break key ends it) and keeps a copy.
class LoggingOutput : public console::ModelOutput {
 public:
  LoggingOutput(std::vector<std::string>& log, const EditionProfile& profile)
      : log_(log), profile_(profile) {}
  bool Flush() override {
    log_.push_back("shown: " + ScreenOn(screen(), profile_));
    snapshots.push_back(screen());
    return true;
  }
  std::vector<console::ScreenModel> snapshots;

 private:
  std::vector<std::string>& log_;
  const EditionProfile& profile_;
};

// A forecast file of sorted records that answers Get Less Than or Equal, logging each call.
class FakeForecastFile : public testing::MemoryForecastFile {
 public:
  // Each key's record is `body` past the key (zeros when none is given).
  FakeForecastFile(std::vector<std::string>& log, const std::vector<std::string>& keys,
                   const std::string& record = {})
      : log_(log) {
    for (const std::string& key : keys) {
      Put(key + (record.empty() ? std::string(84, '0') : record.substr(12)));
    }
  }

  void StartRecordManager() override { log_.push_back("start"); }
  void OpenForecastFile() override { log_.push_back("open"); }
  RecordManagerStatus FindLatestForecast(const dossupport::Text& tickerSymbol) override {
    log_.push_back("find [" + tickerSymbol.str() + "]");
    return MemoryForecastFile::FindLatestForecast(tickerSymbol);
  }
  void CloseForecastFile() override { log_.push_back("close"); }
  void StopRecordManager() override { log_.push_back("stop"); }

 private:
  std::vector<std::string>& log_;
};

const std::vector<std::string> kFileKeys = {
    "\x1f"  // NOLINT(bugprone-suspicious-missing-comma): one key, split to end the escape
    "LOW  930101",
    "ABC   930820",
    "ABCDEF930820",
    "XYZ   000107",
    "XYZ   991231",
    "XYZ   930101",
    "ZZZ   930101",
};

const std::string kPrompt = " PLEASE ENTER TICKER SYMBOL, (OR ! TO QUIT):";

struct RowCheck {
  int snapshot;  // which flush: 0 is the introduction's key wait, 1 the first prompt
  int row;
  std::string text;  // trailing blanks trimmed
};

struct Dialogue {
  const char* name;
  std::vector<std::string_view> bursts;  // "\n" is Enter; each burst is typed at one wait
  std::vector<std::string> calls;        // after the first prompt is shown
  std::vector<RowCheck> rows = {};
  int exitCode = 0;
  const EditionProfile* profile = &editions::kKestrelProfile;
  std::vector<std::string> fileKeys = kFileKeys;
  std::string end = "farewell";  // what the program leaves on the screen
};

// Every run starts so: the introduction waits for a key, then the record manager is started,
// the file opened and the first prompt shown below the caveat.
const std::vector<std::string> kStart = {"shown: intro", "start", "open", "shown: caveat"};
const std::vector<std::string> kQuit = {"close", "stop"};

std::vector<std::string> Then(std::vector<std::string> calls, bool quit = true) {
  if (quit) {
    calls.insert(calls.end(), kQuit.begin(), kQuit.end());
  }
  return calls;
}

// A key that line input ignores: pressed at the introduction, it ends the wait and is lost.
constexpr std::string_view kIgnoredKey = "\x1a";

const std::string kLastCaveatLine = " for other reasons.";

const Dialogue kDialogues[] = {
    {"quit with blanks around", {kIgnoredKey, " ! \n"}, Then({})},
    {"two exclamation marks are a symbol",
     {kIgnoredKey, "!!\n", "!\n"},
     Then({"find [!!    ]", "shown: not found [!!]"})},
    {"a letter before ! is a symbol",
     {kIgnoredKey, "AB!\n", "!\n"},
     Then({"find [AB!   ]", "shown: not found [AB!]"})},
    {"lower case is upper-cased; latest date wins",
     {kIgnoredKey, "xyz\n", "!\n"},
     Then({"find [XYZ   ]", "shown: report XYZ    991231"}),
     {{2, 24, ""}, {2, 25, kPrompt}}},
    {"seven characters never match",
     {kIgnoredKey, "abcdefg\n", "!\n"},
     Then({"find [ABCDEFG]", "shown: not found [ABCDEFG]"}),
     {{2, 4, " SYMBOL: ABCDEFG is NOT FOUND in this OTC data base."}, {2, 25, kPrompt}}},
    {"six characters do match",
     {kIgnoredKey, "ABCDEF\n", "!\n"},
     Then({"find [ABCDEF]", "shown: report ABCDEF 930820"})},
    {"not found between symbols, NYSE+AMEX label",
     {kIgnoredKey, "XY\n", "!\n"},
     Then({"find [XY    ]", "shown: not found [XY]"}),
     {{2, 4, " SYMBOL:XY is NOT FOUND in this NYSE+AMEX data base."}, {2, 25, kPrompt}},
     0,
     &editions::kOspreyProfile},
    {"a blank line is looked up as six blanks",
     {kIgnoredKey, "   \n", "!\n"},
     Then({"find [      ]", "shown: not found []"}),
     {{2, 4, " SYMBOL:  is NOT FOUND in this OTC data base."}}},
    {"below every key: no screen, the answered prompt stays on row 23",
     {kIgnoredKey, "abc\n", "!\n"},
     Then({"find [ABC   ]", "shown: caveat"}),
     {{1, 23, kLastCaveatLine},
      {1, 24, ""},
      {1, 25, kPrompt},
      {2, 21, kLastCaveatLine},
      {2, 23, kPrompt + " abc"},
      {2, 24, ""},
      {2, 25, kPrompt}},
     0,
     &editions::kKestrelProfile,
     {"XYZ   991231"}},
    {"an empty line writes no line end",
     {kIgnoredKey, "\n", "!\n"},
     Then({"shown: caveat"}),
     {{2, 22, kLastCaveatLine}, {2, 23, ""}, {2, 24, ""}, {2, 25, kPrompt}}},
    {"empty lines are asked again until one has text; each Enter scrolls once",
     {kIgnoredKey, "\n", "\n", "\n", "xyz\n", "!\n"},
     Then({"shown: caveat", "shown: caveat", "shown: caveat", "find [XYZ   ]",
           "shown: report XYZ    991231"}),
     {{4, 20, kLastCaveatLine}, {4, 21, ""}, {4, 24, ""}, {4, 25, kPrompt}}},
    {"the key pressed at the introduction starts the first line",
     {"x", "yz\n", "!\n"},
     Then({"find [XYZ   ]", "shown: report XYZ    991231"}),
     {{0, 24, " ********************** PRESS ANY KEY TO CONTINUE **********************."},
      {1, 25, kPrompt + " x"}}},
    {"Enter at the introduction answers the first prompt", {"\n", "!\n"}, Then({})},
    {"end of input quits as ! does",
     {kIgnoredKey, "abc\n"},
     Then({"find [ABC   ]", "shown: report ABC    930820"})},
    {"end of input at the first prompt", {}, Then({})},
    {"the break key ends without the quit path",
     {kIgnoredKey, "ab", "\x03"},
     {"shown: caveat", "shown: caveat"},
     {{3, 25, ""}, {3, 24, kPrompt + " ab^C"}},
     255,
     &editions::kKestrelProfile,
     kFileKeys,
     "caveat"},
};

TEST(ViewerDriverTest, Dialogues) {
  for (const Dialogue& d : kDialogues) {
    std::vector<std::string> log;
    LoggingOutput output(log, *d.profile);
    std::vector<std::vector<console::Key>> script;
    for (const std::string_view burst : d.bursts) {
      script.push_back(console::KeysOf(burst));
    }
    console::ScriptedKeys keys(script);
    console::Console console(output, keys);
    FakeForecastFile file(log, d.fileKeys);

    const int exitCode = console::RunProgram([&] {
      return RunViewer({console, *d.profile, file});
    });

    EXPECT_EQ(exitCode, d.exitCode) << d.name;
    std::vector<std::string> expected = kStart;
    expected.insert(expected.end(), d.calls.begin(), d.calls.end());
    EXPECT_EQ(log, expected) << d.name;
    EXPECT_EQ(ScreenOn(output.screen(), *d.profile), d.end) << d.name;
    EXPECT_TRUE(keys.AllConsumed()) << d.name << ": keys of the script left unread";
    for (const RowCheck& check : d.rows) {
      ASSERT_LT(static_cast<std::size_t>(check.snapshot), output.snapshots.size()) << d.name;
      EXPECT_EQ(TrimmedRow(output.snapshots[static_cast<std::size_t>(check.snapshot)], check.row),
                check.text)
          << d.name << ": flush " << check.snapshot << ", row " << check.row;
    }
  }
}

// The whole of each edition's dialogue on the real screens: the report is scrolled up one row by
// the next prompt, the not-found screen stays as drawn, and the farewell is left on the screen.
TEST(ViewerDriverTest, AWholeRunOfEachEdition) {
  struct Case {
    const EditionProfile& profile;
    std::string notFoundLine;
    int notFoundCursorRow;
  };
  const Case cases[] = {
      {editions::kKestrelProfile, " SYMBOL: XYZ is NOT FOUND in this OTC data base.", 15},
      {editions::kOspreyProfile, " SYMBOL:XYZ is NOT FOUND in this NYSE+AMEX data base.", 13},
  };
  const std::string record =
      "ABC   930820001234501250304940500050005000500195006449904500005000050000"
      "001600001634001568001592";
  for (const Case& c : cases) {
    std::vector<std::string> log;
    LoggingOutput output(log, c.profile);
    console::ScriptedKeys keys({"\x1a", "abc\n", "xyz\n", "!\n"});
    console::Console console(output, keys);
    FakeForecastFile file(log, {record.substr(0, 12)}, record);
    const int exitCode = console::RunProgram([&] { return RunViewer({console, c.profile, file}); });
    const std::string edition(c.profile.editionBanner);
    EXPECT_EQ(exitCode, 0);
    ASSERT_EQ(output.snapshots.size(), 4u) << edition;

    // The introduction's key wait, then the first prompt below the caveat.
    EXPECT_EQ(TrimmedRow(output.snapshots[0], 4), c.profile.editionBanner);
    EXPECT_EQ(TrimmedRow(output.snapshots[0], 24),
              " ********************** PRESS ANY KEY TO CONTINUE **********************.");
    EXPECT_EQ(console::RowText(output.snapshots[1], 7).substr(0, 73), CaveatLines()[0]);
    EXPECT_EQ(TrimmedRow(output.snapshots[1], 25), kPrompt);

    // The report's 24 rows, scrolled up one row by the next pass, then the prompt.
    const auto rows = ForecastReportRows(
        DeriveForecast(DecodeForecastRecord(MakeForecastRecord(record)), kDampingDivisorValue));
    for (int row = 1; row <= 23; ++row) {
      std::string expectedRow = rows[static_cast<std::size_t>(row)];
      expectedRow.erase(expectedRow.find_last_not_of(' ') + 1);
      EXPECT_EQ(TrimmedRow(output.snapshots[2], row), expectedRow) << edition << " row " << row;
    }
    EXPECT_EQ(TrimmedRow(output.snapshots[2], 11),
              " STOCK TICKER SYMBOL: ABC      DATE OF FORECAST (YYMMDD): 930820");
    EXPECT_EQ(TrimmedRow(output.snapshots[2], 23),
              "      10     0.5    50.5        25     1.7    51.7      -35   -17.5    32.5");
    EXPECT_EQ(TrimmedRow(output.snapshots[2], 24), "");
    EXPECT_EQ(TrimmedRow(output.snapshots[2], 25), kPrompt);

    // The not-found screen stays as drawn, its cursor row moved on by one line end.
    EXPECT_EQ(TrimmedRow(output.snapshots[3], 4), c.notFoundLine) << edition;
    const std::string_view typing = c.profile.notFoundAdvice[c.profile.notFoundAdvice.size() - 2];
    EXPECT_EQ(TrimmedRow(output.snapshots[3], c.notFoundCursorRow - 2), typing) << edition;
    EXPECT_EQ(TrimmedRow(output.snapshots[3], 25), kPrompt);

    // The farewell is left on the screen.
    const console::ScreenModel& last = output.screen();
    const std::vector<std::string> farewell = FarewellLines();
    for (int row = 1; row <= 18; ++row) {
      EXPECT_EQ(TrimmedRow(last, row), farewell[static_cast<std::size_t>(row - 1)]) << row;
    }
    EXPECT_EQ(last.cursorRow, 19);
  }
}

TEST(ViewerDriverTest, PromptBlanksColumns1To72OfRow24) {
  console::ModelOutput output;
  console::ScriptedKeys keys({"s\n"});
  console::Console console(output, keys);
  console::MoveCursor(output.screen(), 1, 24);
  console::WriteText(output.screen(), std::string(80, '#'));
  dossupport::Text line;
  ASSERT_TRUE(PromptForSymbol(console, line));
  EXPECT_EQ(line.str(), "s");
  // Enter's line end scrolled the screen once.
  EXPECT_EQ(console::RowText(output.screen(), 23), std::string(72, ' ') + std::string(8, '#'));
  EXPECT_EQ(TrimmedRow(output.screen(), 24), kPrompt + " s");
  EXPECT_EQ(kSymbolPrompt.size(), 45u);
}

TEST(ViewerDriverTest, SetsTheDampingDivisorFirst) {
  DampingDivisor = 0.0f;
  console::ModelOutput output;
  console::ScriptedKeys keys({" ", "!\n"});
  console::Console console(output, keys);
  std::vector<std::string> log;
  FakeForecastFile file(log, {});
  EXPECT_EQ(RunViewer({console, editions::kKestrelProfile, file}), 0);
  // The single nearest 1.2, 1.2000000476837158203125, not 1.2 itself.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(DampingDivisor), 0x3F99999Au);
  EXPECT_EQ(static_cast<long double>(DampingDivisor), 1.2000000476837158203125L);
}

TEST(ViewerDriverTest, AnyLineIsHandledWithoutHarm) {
  // Every byte value, over-long, as one line: taken up to 126 characters and looked up.
  std::string line;
  for (int i = 0; i < 600; ++i) {
    line.push_back(static_cast<char>((i * 37 + 11) % 256));
  }
  std::string typed;
  for (const char c : line) {
    if (c != '\x03' && c != '\r' && c != '\n') {
      typed.push_back(c);
    }
  }
  console::ModelOutput output;
  console::ScriptedKeys keys({" ", typed + "\n", "!\n"});
  console::Console console(output, keys);
  std::vector<std::string> log;
  FakeForecastFile file(log, kFileKeys);
  EXPECT_EQ(RunViewer({console, editions::kKestrelProfile, file}), 0);
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[2].substr(0, 6), "find [");
  EXPECT_LE(log[2].size(), 6u + 126u + 1u);
  EXPECT_EQ(log.back(), "stop");
}

}  // namespace
}  // namespace viewer
