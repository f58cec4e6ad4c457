/*
 * Checks how commands are split and cut, which progress stages are reported, and how environment
 * names are looked up. A recording launcher stands in for real child processes, so the run tests
 * see just what would be launched. Lookups run mostly against a fixed environment view, apart from
 * one test on the real process. COMSPEC belongs to the whole process and one test removes it, so
 * each test that relies on its value sets it first.
 */
#include "dossupport/command_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace dossupport {
namespace {

// Keeps each launch as plain strings, after the cut to the part length has been applied, and
// answers with a result the test can preset.
class RecordingLauncher : public ProgramLauncher {
 public:
  std::int16_t Launch(const CommandPart& programName, const CommandPart& parameterText) override {
    names.push_back(programName.str());
    parameters.push_back(parameterText.str());
    return result;
  }
  std::vector<std::string> names;
  std::vector<std::string> parameters;
  std::int16_t result = 0;
};

// Each case gives the command and the exact name and parameters that must reach the launcher. A
// direct command keeps its separating blanks in the parameter text, and a leading blank leaves the
// program name empty.
TEST(RunCommandTest, SplitsAndCuts) {
  setenv("COMSPEC", "/bin/sh", 1);
  struct Case {
    std::string command;
    bool useShell;
    std::string name;
    std::string parameters;
  };
  // Longer than the 127 characters a part can hold. The prefix counts towards that limit: "/C "
  // takes 3 and leaves 124 letters, and the blank after "p" leaves 126.
  const std::string longWord(200, 'w');
  const Case cases[] = {
      {"Butil -stop", false, "Butil", " -stop"},
      {"Btrieve", false, "Btrieve", ""},
      {" leading", false, "", " leading"},
      {"a  b c", false, "a", "  b c"},
      {"dir x", true, "/bin/sh", "/C dir x"},
      {"", false, "/bin/sh", ""},
      {"", true, "/bin/sh", ""},
      {longWord, false, std::string(127, 'w'), ""},
      {"p " + longWord, false, "p", " " + std::string(126, 'w')},
      {longWord, true, "/bin/sh", "/C " + std::string(124, 'w')},
  };
  for (const Case& c : cases) {
    RecordingLauncher launcher;
    EXPECT_EQ(RunCommand(launcher, c.command, c.useShell), 0);
    // Stops here if nothing was launched, as the next lines index the first entry.
    ASSERT_EQ(launcher.names.size(), 1u);
    EXPECT_EQ(launcher.names[0], c.name) << c.command;
    EXPECT_EQ(launcher.parameters[0], c.parameters) << c.command;
  }
}

// Stage 1 belongs to the empty command alone, and a failed launch brings stage 2 back for it. The
// launcher's code must come through unchanged in every case.
TEST(RunCommandTest, ProgressStagesAndResult) {
  setenv("COMSPEC", "/bin/sh", 1);
  struct Case {
    std::string command;
    std::int16_t launchResult;
    std::vector<int> stages;
  };
  const Case cases[] = {
      {"Butil -stop", 0, {0, 2, 3}},
      {"Butil -stop", 2, {0, 2, 3}},
      {"", 0, {0, 1, 3}},  // a successful interactive interpreter skips stage 2
      {"", 2, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    RecordingLauncher launcher;
    launcher.result = c.launchResult;
    std::vector<int> stages;
    const std::int16_t result =
        RunCommand(launcher, c.command, false, [&stages](std::uint8_t stage, std::uint16_t value) {
          stages.push_back(stage);
          EXPECT_EQ(value, 0);
        });
    EXPECT_EQ(result, c.launchResult);
    EXPECT_EQ(stages, c.stages) << "command \"" << c.command << "\" result " << c.launchResult;
  }
}

// An unset COMSPEC looks up as the empty text. The launch is still attempted with that name, and
// the launcher's error is what the caller gets.
TEST(RunCommandTest, MissingInterpreterGivesAnEmptyName) {
  unsetenv("COMSPEC");
  RecordingLauncher launcher;
  launcher.result = 2;
  EXPECT_EQ(RunCommand(launcher, "dir", true), 2);
  EXPECT_EQ(launcher.names.at(0), "");
}

// Runs of blanks, at the ends too, produce no empty words.
TEST(ParameterWordsTest, SplitsAtBlanks) {
  EXPECT_EQ(ParameterWords(" -stop"), (std::vector<std::string_view>{"-stop"}));
  EXPECT_EQ(ParameterWords("  a  bc d "), (std::vector<std::string_view>{"a", "bc", "d"}));
  EXPECT_TRUE(ParameterWords("   ").empty());
  EXPECT_EQ(ParameterWords("/C dir x"), (std::vector<std::string_view>{"/C", "dir", "x"}));
}

TEST(GetEnvStringTest, CasesTable) {
  // An entry is cut to 255 characters including its name: "LONG=" takes 5, so 250 of the 300
  // letters remain in the value.
  const std::string longEntry = "LONG=" + std::string(300, 'v');
  // PATHEXT stands before PATH on purpose: the lookup compares with "PATH=", so the longer name
  // does not match. In the same way "PATHE" finds nothing.
  const std::string_view entries[] = {
      "PATHEXT=.COM;.EXE",
      "PATH=/bin:/usr/bin",
      "COMSPEC=/bin/sh",
      "lower=found",
      "EMPTY=",
      longEntry,
      "A=first",
      "A=second",
  };
  const EnvironmentView environment{entries, "/opt/viewer/kestrel"};
  struct Case {
    std::string name;
    std::string value;
  };
  // The name asked for is upper-cased but the entries are not, so "comspec" finds COMSPEC while
  // "lower" becomes "LOWER=" and misses the entry stored in small letters. A name that already
  // ends in "=" gets no second one.
  const Case cases[] = {
      {"COMSPEC", "/bin/sh"},
      {"comspec", "/bin/sh"},
      {"COMSPEC=", "/bin/sh"},
      {"PATH", "/bin:/usr/bin"},
      {"PATHE", ""},
      {"", ""},
      {"lower", ""},
      {"EMPTY", ""},
      {"MISSING", ""},
      {"==", "/opt/viewer/kestrel"},
      {"LONG", std::string(250, 'v')},
      {"A", "first"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetEnvString(c.name, environment).str(), c.value) << "name \"" << c.name << "\"";
  }
}

// "==" names the program's own path, which stands after the environment's entries: an entry
// that begins with "==" is found first.
TEST(GetEnvStringTest, ProgramPathAfterTheEntries) {
  // An entry "==" with nothing after it still counts as found, so its empty value wins over the
  // program path.
  struct Case {
    const char* what;
    std::vector<std::string_view> entries;
    std::string value;
  };
  const Case cases[] = {
      {"no entry names it", {"A=1", "B=2"}, "/opt/viewer/kestrel"},
      {"an empty environment", {}, "/opt/viewer/kestrel"},
      {"an entry in the middle", {"A=1", "==/from/entry", "B=2"}, "/from/entry"},
      {"the last entry", {"A=1", "==last"}, "last"},
      {"the first of two", {"==one", "==two"}, "one"},
      {"an entry with an empty value", {"==", "B=2"}, ""},
      {"a single = is another name", {"=x", "A=1"}, "/opt/viewer/kestrel"},
  };
  for (const Case& c : cases) {
    const EnvironmentView environment{c.entries, "/opt/viewer/kestrel"};
    EXPECT_EQ(GetEnvString("==", environment).str(), c.value) << c.what;
  }
}

// The name is given in small letters to show that upper-casing applies here too. The path check
// relies on the test executable being named dossupport_tests.
TEST(GetEnvStringTest, ProcessEnvironment) {
  setenv("VIEWER_TEST_VALUE", "forty two", 1);
  EXPECT_EQ(GetEnvString("viewer_test_value").str(), "forty two");
  const std::string self = GetEnvString("==").str();
  EXPECT_TRUE(self.ends_with("/dossupport_tests")) << self;
}

}  // namespace
}  // namespace dossupport
