#include "viewer/viewer_driver.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "console/program_exit.h"
#include "console/testing/scripted_keys.h"
#include "console/testing/snapshot_output.h"

namespace viewer {
namespace {

using console::TrimmedRow;

using console::SnapshotOutput;

// Screens that draw numbered lines with the same shapes and cursor positions as the real ones,
// and log each call.
class FakeScreens : public ViewerScreens {
 public:
  FakeScreens(console::Console& console, std::vector<std::string>& log)
      : console_(console), log_(log) {}

  void ShowIntroductionScreen(const editions::EditionProfile&) override {
    log_.push_back("intro");
    Lines('I', 1, 26);
  }
  void ShowCaveatScreen() override {
    log_.push_back("caveat");
    console_.ClearScreen();
    for (int i = 1; i <= 7; ++i)
      console_.WriteLineEnd();
    for (int row = 8; row <= 24; ++row)
      console_.WriteLine(Label('C', row));
  }
  void ShowForecastReport(const ForecastRecord& record) override {
    log_.push_back("report " + std::string(record.view().substr(0, 12)));
    Lines('R', 1, 24);
  }
  void ShowNotFoundScreen(const editions::EditionProfile& profile,
                          const dossupport::Text& symbol) override {
    log_.push_back("not found [" + symbol.str() + "]");
    console_.ClearScreen();
    for (int i = 0; i < 3; ++i)
      console_.WriteLineEnd();
    console_.WriteText(profile.notFoundLabel);
    console_.WriteText(symbol.view());
    console_.WriteLine(profile.notFoundSuffix);
    console_.WriteLineEnd();
    for (const std::string_view line : profile.notFoundAdvice)
      console_.WriteLine(line);
  }
  void ShowFarewellScreen() override {
    log_.push_back("farewell");
    Lines('F', 1, 18);
  }

 private:
  static std::string Label(char screen, int line) {
    return std::string(1, screen) + (line < 10 ? "0" : "") + std::to_string(line);
  }
  void Lines(char screen, int first, int last) {
    console_.ClearScreen();
    for (int line = first; line <= last; ++line)
      console_.WriteLine(Label(screen, line));
  }

  console::Console& console_;
  std::vector<std::string>& log_;
};

// A forecast file of sorted records that answers Get Less Than or Equal, logging each call.
class FakeForecastFile : public ForecastFileAccess {
 public:
  FakeForecastFile(std::vector<std::string>& log, std::vector<std::string> keys) : log_(log) {
    for (std::string& key : keys)
      records_[key] = key + std::string(84, '0');
  }

  void StartRecordManager() override { log_.push_back("start"); }
  void OpenForecastFile() override { log_.push_back("open"); }
  RecordManagerStatus FindLatestForecast(const dossupport::Text& tickerSymbol) override {
    log_.push_back("find [" + tickerSymbol.str() + "]");
    const std::string key = tickerSymbol.str().substr(0, 6) + "999999";
    auto at = records_.upper_bound(key);
    if (at == records_.begin())
      return 9;
    --at;
    std::copy(at->second.begin(), at->second.end(), buffer_.text.begin());
    return 0;
  }
  const ForecastRecord& RecordBuffer() const override { return buffer_; }
  void CloseForecastFile() override { log_.push_back("close"); }
  void StopRecordManager() override { log_.push_back("stop"); }

 private:
  std::vector<std::string>& log_;
  std::map<std::string, std::string> records_;
  ForecastRecord buffer_;
};

const std::vector<std::string> kFileKeys = {
    "\x1f"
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
  int snapshot;  // which wait for keys: 0 is the introduction's key wait, 1 the first prompt
  int row;
  std::string text;  // trailing blanks trimmed
};

struct Dialogue {
  const char* name;
  std::vector<std::string_view> bursts;  // "\n" is Enter; each burst is typed at one wait
  std::vector<std::string> calls;        // after intro, caveat, start, open
  std::vector<RowCheck> rows = {};
  int exitCode = 0;
  const editions::EditionProfile* profile = &editions::kKestrelProfile;
  std::vector<std::string> fileKeys = kFileKeys;
};

const std::vector<std::string> kQuit = {"farewell", "close", "stop"};

std::vector<std::string> Then(std::vector<std::string> calls, bool quit = true) {
  if (quit)
    calls.insert(calls.end(), kQuit.begin(), kQuit.end());
  return calls;
}

// A key that line input ignores: pressed at the introduction, it ends the wait and is lost.
constexpr std::string_view kIgnoredKey = "\x1a";

const Dialogue kDialogues[] = {
    {"quit with blanks around", {kIgnoredKey, " ! \n"}, Then({})},
    {"two exclamation marks are a symbol",
     {kIgnoredKey, "!!\n", "!\n"},
     Then({"find [!!    ]", "not found [!!]"})},
    {"a letter before ! is a symbol",
     {kIgnoredKey, "AB!\n", "!\n"},
     Then({"find [AB!   ]", "not found [AB!]"})},
    {"lower case is upper-cased; latest date wins",
     {kIgnoredKey, "xyz\n", "!\n"},
     Then({"find [XYZ   ]", "report XYZ   991231"}),
     {{2, 1, "R02"}, {2, 23, "R24"}, {2, 24, ""}, {2, 25, kPrompt}}},
    {"seven characters never match",
     {kIgnoredKey, "abcdefg\n", "!\n"},
     Then({"find [ABCDEFG]", "not found [ABCDEFG]"}),
     {{2, 4, " SYMBOL: ABCDEFG is NOT FOUND in this OTC data base."}, {2, 25, kPrompt}}},
    {"six characters do match",
     {kIgnoredKey, "ABCDEF\n", "!\n"},
     Then({"find [ABCDEF]", "report ABCDEF930820"})},
    {"not found between symbols, NYSE+AMEX label",
     {kIgnoredKey, "XY\n", "!\n"},
     Then({"find [XY    ]", "not found [XY]"}),
     {{2, 4, " SYMBOL:XY is NOT FOUND in this NYSE+AMEX data base."},
      {2, 12, ""},
      {2, 25, kPrompt}},
     0,
     &editions::kOspreyProfile},
    {"a blank line is looked up as six blanks",
     {kIgnoredKey, "   \n", "!\n"},
     Then({"find [      ]", "not found []"}),
     {{2, 4, " SYMBOL:  is NOT FOUND in this OTC data base."}}},
    {"below every key: no screen, the answered prompt stays on row 23",
     {kIgnoredKey, "abc\n", "!\n"},
     Then({"find [ABC   ]"}),
     {{1, 23, "C24"},
      {1, 24, ""},
      {1, 25, kPrompt},
      {2, 21, "C24"},
      {2, 23, kPrompt + " abc"},
      {2, 24, ""},
      {2, 25, kPrompt}},
     0,
     &editions::kKestrelProfile,
     {"XYZ   991231"}},
    {"an empty line writes no line end",
     {kIgnoredKey, "\n", "!\n"},
     Then({}),
     {{2, 22, "C24"}, {2, 23, ""}, {2, 24, ""}, {2, 25, kPrompt}}},
    {"the key pressed at the introduction starts the first line",
     {"x", "yz\n", "!\n"},
     Then({"find [XYZ   ]", "report XYZ   991231"}),
     {{0, 24, "I26"}, {1, 25, kPrompt + " x"}}},
    {"Enter at the introduction answers the first prompt", {"\n", "!\n"}, Then({})},
    {"end of input quits as ! does",
     {kIgnoredKey, "abc\n"},
     Then({"find [ABC   ]", "report ABC   930820"})},
    {"end of input at the first prompt", {}, Then({})},
    {"the break key ends without the quit path",
     {kIgnoredKey, "ab", "\x03"},
     {},
     {{3, 25, ""}, {3, 24, kPrompt + " ab^C"}},
     255},
};

TEST(ViewerDriverTest, Dialogues) {
  for (const Dialogue& d : kDialogues) {
    SnapshotOutput output;
    std::vector<std::vector<console::Key>> script;
    for (const std::string_view burst : d.bursts)
      script.push_back(console::KeysOf(burst));
    console::ScriptedKeys keys(script);
    console::Console console(output, keys);
    std::vector<std::string> log;
    FakeScreens screens(console, log);
    FakeForecastFile file(log, d.fileKeys);

    const int exitCode = console::RunProgram([&] {
      return RunViewer({console, *d.profile, screens, file});
    });
    output.Flush();  // the screen as the program left it

    EXPECT_EQ(exitCode, d.exitCode) << d.name;
    std::vector<std::string> expected = {"intro", "caveat", "start", "open"};
    expected.insert(expected.end(), d.calls.begin(), d.calls.end());
    EXPECT_EQ(log, expected) << d.name;
    EXPECT_EQ(keys.unread(), 0u) << d.name;
    for (const RowCheck& check : d.rows) {
      ASSERT_LT(static_cast<std::size_t>(check.snapshot), output.snapshots.size()) << d.name;
      EXPECT_EQ(TrimmedRow(output.snapshots[static_cast<std::size_t>(check.snapshot)], check.row),
                check.text)
          << d.name << ": wait " << check.snapshot << ", row " << check.row;
    }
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
  FakeScreens screens(console, log);
  FakeForecastFile file(log, {});
  EXPECT_EQ(RunViewer({console, editions::kKestrelProfile, screens, file}), 0);
  // The single nearest 1.2, 1.2000000476837158203125, not 1.2 itself.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(DampingDivisor), 0x3F99999Au);
  EXPECT_EQ(static_cast<long double>(DampingDivisor), 1.2000000476837158203125L);
}

TEST(ViewerDriverTest, AnyLineIsHandledWithoutHarm) {
  // Every byte value, over-long, as one line: taken up to 126 characters and looked up.
  std::string line;
  for (int i = 0; i < 600; ++i)
    line.push_back(static_cast<char>((i * 37 + 11) % 256));
  std::string typed;
  for (const char c : line) {
    if (c != '\x03' && c != '\r' && c != '\n')
      typed.push_back(c);
  }
  console::ModelOutput output;
  console::ScriptedKeys keys({" ", typed + "\n", "!\n"});
  console::Console console(output, keys);
  std::vector<std::string> log;
  FakeScreens screens(console, log);
  FakeForecastFile file(log, kFileKeys);
  EXPECT_EQ(RunViewer({console, editions::kKestrelProfile, screens, file}), 0);
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[4].substr(0, 6), "find [");
  EXPECT_LE(log[4].size(), 6u + 126u + 1u);
  EXPECT_EQ(log.back(), "stop");
}

}  // namespace
}  // namespace viewer
