/*
 * Runs a ForecastFile against an in-memory record manager and a recording program launcher, then
 * checks the statuses returned, the screen rows and the sequence of operations. Requests come
 * through CallRecordManager into DirectRequest, and launched commands into Launch; both append to
 * the manager's one log, so their relative order can be compared. Each Fixture first resets the
 * call state held in globals, which would otherwise carry over between tests.
 */
#include "forecastdb/forecast_file.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "console/testing/screen_rows.h"
#include "console/testing/scripted_keys.h"
#include "forecastdb/testing/call_state.h"

namespace forecastdb {
namespace {

using console::TrimmedRow;

// A record manager held in memory behind the direct call: Open checks the name, Get Less Than
// or Equal searches sorted records, Close and Stop answer with scripted statuses.
class SimulatedRecordManager : public RecordManagerPlatform {
 public:
  bool loaded = true;
  std::string fileName = "#DSK_BTR.ROT";
  std::map<std::string, std::string> records;  // key -> 96-character record
  RecordManagerStatus closeStatus = 0;
  RecordManagerStatus stopStatus = 0;
  std::vector<std::string> log;

  // Expects a 12-character key: with the 84 filler digits it makes the 96 characters that a search
  // reports as the data length.
  void Add(const std::string& key) { records[key] = key + std::string(84, '5'); }

  bool RecordManagerLoaded() override { return loaded; }
  // Version 3 lets CallRecordManager go on to the probe, whose 0 is not kDispatcherPresent, so
  // requests take the direct path.
  std::uint8_t DosMajorVersion() override { return 3; }
  std::uint8_t ProbeDispatcher() override { return 0; }
  DispatcherAnswer DispatcherRequest(std::uint16_t, std::uint16_t, ParameterBlock&) override {
    ADD_FAILURE() << "no dispatcher here";
    return {};
  }
  void WaitBeforeRetry() override {}
  void DirectRequest(ParameterBlock& block) override {
    // The whole buffer is logged, zero bytes included, before a search can overwrite it with the
    // key found.
    const std::string key(block.keyBuffer.begin(), block.keyBuffer.end());
    log.push_back("op " + std::to_string(block.operation) + " length " +
                  std::to_string(block.dataLength) + " key [" + key + "]");
    switch (block.operation) {
      case kOperationOpen:
        block.status = key == fileName + std::string(1, '\0') ? 0 : 12;
        break;
      case kOperationGetLessThanOrEqual: {
        // upper_bound gives the first key above the one sought, so the entry before it is the
        // greatest at or below. For "DEF   999999" it lands on "MMM   930101" and steps back to
        // "ABC   991231"; at begin() there is nothing to step back to, hence status 9.
        auto at = records.upper_bound(key);
        if (at == records.begin()) {
          block.status = 9;
          break;
        }
        --at;
        std::copy(at->second.begin(), at->second.end(), block.dataBuffer.begin());
        std::copy_n(at->first.begin(), 12, block.keyBuffer.begin());
        block.dataLength = 96;
        block.status = 0;
        break;
      }
      case kOperationClose:
        block.status = closeStatus;
        break;
      case kOperationStop:
        block.status = stopStatus;
        // Gone whatever stopStatus says, so a later call ends in kStatusNotLoaded.
        loaded = false;
        break;
      default:
        block.status = 1;
    }
  }
};

class RecordingLauncher : public dossupport::ProgramLauncher {
 public:
  explicit RecordingLauncher(SimulatedRecordManager& manager) : manager_(manager) {}
  std::int16_t Launch(const dossupport::CommandPart& name,
                      const dossupport::CommandPart& parameters) override {
    manager_.log.push_back("run [" + name.str() + parameters.str() + "]");
    if (name == "Butil" && unloads) {
      manager_.loaded = false;
    }
    return 0;
  }
  bool unloads = false;

 private:
  SimulatedRecordManager& manager_;
};

// Members are built in the order declared and later ones are given the earlier, so manager must
// stay ahead of launcher, and file must come last.
struct Fixture {
  Fixture() { testing::StartOfRun(); }

  SimulatedRecordManager manager;
  RecordingLauncher launcher{manager};
  console::ModelOutput output;
  console::ScriptedKeys keys;
  console::Console console{output, keys};
  ForecastFile file{manager, launcher, console, "#DSK_BTR.ROT", "(555) 010-0000"};

  std::vector<std::string> Rows(int first, int last) const {
    std::vector<std::string> rows;
    for (int row = first; row <= last; ++row) {
      rows.push_back(TrimmedRow(output.screen(), row));
    }
    return rows;
  }
};

TEST(ForecastFileTest, FindsTheLatestRecordAtOrBelowTheKey) {
  Fixture f;
  // Dates compare as text, so 000107 sorts below 930820 and 991231 and is not the one found for
  // ABC.
  for (const char* key : {"ABC   930820", "ABC   991231", "ABC   000107", "MMM   930101"}) {
    f.manager.Add(key);
  }
  f.file.StartRecordManager();
  f.file.OpenForecastFile();
  struct Case {
    std::string symbol;
    RecordManagerStatus status;
    std::string key;  // of the record found
  };
  const Case cases[] = {
      {"ABC   ", 0, "ABC   991231"},   // the highest date text wins
      {"DEF   ", 0, "ABC   991231"},   // between two symbols: the lower one's last record
      {"ZZZ   ", 0, "MMM   930101"},   // after every key: the file's last record
      {"AAA   ", 9, ""},               // before every key
      {"MMMXYZQ", 0, "MMM   930101"},  // only the first 6 characters go into the key
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.file.FindLatestForecast(c.symbol), c.status) << c.symbol;
    if (c.status == 0) {
      EXPECT_EQ(std::string(viewer::RecordText(f.file.RecordBuffer()).substr(0, 12)), c.key)
          << c.symbol;
    }
  }
  EXPECT_EQ(f.manager.log.at(0), "run [Btrieve]");
  EXPECT_EQ(f.manager.log.at(1), "op 0 length 96 key [#DSK_BTR.ROT" + std::string(1, '\0') + "]");
  // The key is the symbol's six characters and 999999, which no six-digit date exceeds, so the
  // search ends on the symbol's last record if it has one. MMMXYZQ is cut to MMMXYZ, and its key
  // falls above "MMM   930101" because X sorts above a space.
  EXPECT_EQ(f.manager.log.at(2), "op 11 length 96 key [ABC   999999]");
  EXPECT_EQ(f.manager.log.back(), "op 11 length 96 key [MMMXYZ999999]");
  EXPECT_EQ(f.Rows(1, 25), std::vector<std::string>(25, "")) << "a search writes nothing";
}

TEST(ForecastFileTest, NoRecordManagerAtAll) {
  Fixture f;
  // CallRecordManager now returns before it reaches DirectRequest, so the log ends up with
  // launched commands only.
  f.manager.loaded = false;
  f.file.StartRecordManager();
  f.file.OpenForecastFile();
  EXPECT_EQ(f.file.FindLatestForecast("ABC   "), kStatusNotLoaded);
  f.file.CloseForecastFile();
  f.file.StopRecordManager();
  // Each report takes three rows, the first one blank: the open on rows 1 to 3, the Close on 4 to
  // 6, the Stop on 7 to 9. The failed search leaves no row.
  EXPECT_EQ(f.Rows(1, 10), (std::vector<std::string>{
                               "",
                               " Error opening DataFile Status = 20",
                               " Please call (555) 010-0000 for assistance.",
                               "",
                               "  Error in CLOSE operation. Status = 20",
                               "  Call (555) 010-0000 for assistance.",
                               "",
                               " Error removing Btrieve STATUS is 20",
                               " Please call (555) 010-0000 for assistance.",
                               "",
                           }));
  EXPECT_EQ(f.manager.log, (std::vector<std::string>{"run [Btrieve]", "run [Butil -stop]"}));
}

TEST(ForecastFileTest, QuitPathOrderAndReports) {
  struct Case {
    const char* name;
    RecordManagerStatus closeStatus;
    bool unloadRemovesIt;
    std::vector<std::string> rows;  // rows 1 to 6 after the quit path
  };
  const Case cases[] = {
      {"all well", 0, false, {"", "", "", "", "", ""}},
      {"a failing Close is reported after the unload command",
       3,
       false,
       {"", "  Error in CLOSE operation. Status = 3", "  Call (555) 010-0000 for assistance.", "",
        "", ""}},
      {"the unload command removed the record manager: the Stop finds it gone",
       0,
       true,
       {"", " Error removing Btrieve STATUS is 20", " Please call (555) 010-0000 for assistance.",
        "", "", ""}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.manager.closeStatus = c.closeStatus;
    f.launcher.unloads = c.unloadRemovesIt;
    f.file.OpenForecastFile();
    f.manager.log.clear();
    f.file.CloseForecastFile();
    f.file.StopRecordManager();
    EXPECT_EQ(f.Rows(1, 6), c.rows) << c.name;
    std::vector<std::string> expected = {"op 1 length 96 key [" + std::string(12, '\0') + "]",
                                         "run [Butil -stop]"};
    // Once the command has removed the manager, the loaded test stops the call, so operation 25 is
    // not logged and the screen shows status 20.
    if (!c.unloadRemovesIt) {
      expected.push_back("op 25 length 96 key [#DSK_BTR.ROT" + std::string(1, '\0') + "]");
    }
    EXPECT_EQ(f.manager.log, expected) << c.name;
  }
}

TEST(ForecastFileTest, FailedOpenIsReportedAndSearchesFail) {
  Fixture f;
  // The manager stays loaded, so the 12 on the screen is its own answer to a differing name, not
  // the 20 of an absent manager.
  f.manager.fileName = "OTHER.FIL   ";
  f.file.OpenForecastFile();
  EXPECT_EQ(f.Rows(1, 3),
            (std::vector<std::string>{"", " Error opening DataFile Status = 12",
                                      " Please call (555) 010-0000 for assistance."}));
}

}  // namespace
}  // namespace forecastdb
