/*
 * Drives Console with scripted keys against a model screen and checks both what a call returns and
 * what the screen shows. Keys come in bursts, a later burst standing for keys typed once the
 * program waits again, which lets the tests place a break or the end of input at a chosen moment.
 * Endings are checked by catching ProgramEnd, whose exit code and message tell a break from a
 * device failure. The last test covers RunProgram and its exit routine without a console.
 */
#include "console/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/program_exit.h"
#include "console/testing/failing_output.h"
#include "console/testing/screen_rows.h"
#include "console/testing/scripted_keys.h"

namespace console {
namespace {

// One ReadLine call with its keys and expected result; the same expected text is also compared
// with the echo on the screen.
struct LineCase {
  const char* name;
  std::string previous;  // a line entered before, for the recall keys ("" for none)
  std::string typed;     // "\n" is Enter
  std::string line;      // what ReadLine returns
};

// Literals are split where the next letter would be read as part of the hex escape, as in "\x08"
// followed by "c". The ignored controls case contains a NUL, so its string is built with an
// explicit length of 8, Enter included.
const LineCase kLineCases[] = {
    {"plain", "", "abc\n", "abc"},
    {"backspace 08h", "",
     "ab\x08"
     "c\n",
     "ac"},
    {"backspace 7Fh", "",
     "ab\x7f"
     "c\n",
     "ac"},
    {"ctrl-s", "",
     "ab\x13"
     "c\n",
     "ac"},
    {"backspace on empty line", "",
     "\x08\x7f\x13"
     "a\n",
     "a"},
    {"escape clears", "",
     "abc\x1b"
     "xy\n",
     "xy"},
    {"ctrl-a clears", "",
     "abc\x01"
     "z\n",
     "z"},
    {"ignored controls", "",
     std::string("a\x1a\x02\x05\x09\x00"
                 "b\n",
                 8),
     "ab"},
    {"high bytes are characters", "", "\x82\xff\x80\n", "\x82\xff\x80"},
    {"blanks are characters", "", "  \n", "  "},
    {"empty line", "", "\n", ""},
    {"ctrl-d recalls one", "HELLO", "\x04\x04\n", "HE"},
    {"ctrl-f recalls the rest", "HELLO", "\x06\n", "HELLO"},
    {"recall continues at the current length", "HELLO", "AB\x06\n", "ABLLO"},
    {"recall past the previous line does nothing", "HI", "ABC\x04\x06\n", "ABC"},
    {"recall after backspace", "HELLO", "HEX\x08\x06\n", "HELLO"},
    {"no previous line", "",
     "\x04\x06"
     "a\n",
     "a"},
    {"at most 126 characters", "", std::string(130, 'x') + "\n", std::string(126, 'x')},
    {"over-long then backspace", "", std::string(130, 'x') + "\x08y\n",
     std::string(125, 'x') + "y"},
    {"recall stops at 126", std::string(126, 'p'), std::string(100, 'q') + "\x06\n",
     std::string(100, 'q') + std::string(26, 'p')},
};

TEST(LineInputTest, EditingKeys) {
  for (const LineCase& c : kLineCases) {
    ModelOutput output;
    std::vector<std::string_view> bursts;
    // The bursts are views, so this text needs a named string that lives until the keys are built.
    const std::string previousLine = c.previous + "\n";
    // Without a previous line no first ReadLine is made, and the recall keys meet a fresh console.
    if (!c.previous.empty()) {
      bursts.push_back(previousLine);
    }
    bursts.push_back(c.typed);
    ScriptedKeys keys;
    {
      std::vector<std::vector<Key>> script;
      for (const std::string_view b : bursts) {
        script.push_back(KeysOf(b));
      }
      keys = ScriptedKeys(script);
    }
    Console console(output, keys);
    dossupport::Text line;
    if (!c.previous.empty()) {
      ASSERT_TRUE(console.ReadLine(line)) << c.name;
      // Removes the first line's echo so the rows below show just the line under test; the stored
      // previous line is not affected.
      console.ClearScreen();
    }
    ASSERT_TRUE(console.ReadLine(line)) << c.name;
    EXPECT_EQ(line.str(), c.line) << c.name;
    // The echo shows the line as entered, then Enter's line end.
    const ScreenModel& screen = output.screen();
    std::string shown;
    // Two rows are enough, because the longest line is 126 characters: 80 on the first row and 46
    // on the second.
    for (int row = 1; row <= 2; ++row) {
      shown += RowText(screen, row);
    }
    // Typed blanks can't be told from empty screen cells, so trailing blanks are cut from both
    // sides before comparing. For an all-blank text find_last_not_of gives npos, and npos + 1 is
    // 0, which erases everything.
    shown.erase(shown.find_last_not_of(' ') + 1);
    std::string expected = c.line;
    expected.erase(expected.find_last_not_of(' ') + 1);
    EXPECT_EQ(shown, expected) << c.name;
    EXPECT_EQ(screen.cursorColumn, 1) << c.name;
    // Enter moves one row below the end of the echo: row 2 for a short line, row 3 for one that
    // has wrapped.
    EXPECT_EQ(screen.cursorRow, c.line.size() >= 80 ? 3 : 2) << c.name;
  }
}

TEST(LineInputTest, FunctionKeysAreIgnored) {
  ModelOutput output;
  // The function key stands between two characters to show that it neither ends the line nor adds
  // to it.
  ScriptedKeys keys({{Key::Char('a'), Key::Function(), Key::Char('b'), Key::Char(kEnter)}});
  Console console(output, keys);
  dossupport::Text line;
  ASSERT_TRUE(console.ReadLine(line));
  EXPECT_EQ(line.str(), "ab");
}

TEST(LineInputTest, BackspaceTakesBackAnEchoAcrossTheWrap) {
  ModelOutput output;
  // With 45 columns already used, 35 of these characters reach column 80 and the last one wraps,
  // so the first backspace works on the new row and the second has to go back over the wrap.
  ScriptedKeys keys({std::string(36, 'k') + "\x08\x08\n"});
  Console console(output, keys);
  console.MoveCursor(1, 25);
  console.WriteText(std::string(45, '>'));
  dossupport::Text line;
  ASSERT_TRUE(console.ReadLine(line));
  EXPECT_EQ(line.str(), std::string(34, 'k'));
  // 45 + 36 = 81 columns: the echo wrapped (scrolling once); both characters were taken back,
  // the second one from column 80 of the row above.
  EXPECT_EQ(RowText(output.screen(), 24), std::string(45, '>') + std::string(34, 'k') + " ");
  EXPECT_EQ(TrimmedRow(output.screen(), 25), "");
  // After the second erase the cursor is at column 80 of row 24; Enter's line end brings it down
  // to row 25, column 1.
  EXPECT_EQ(output.screen().cursorColumn, 1);
  EXPECT_EQ(output.screen().cursorRow, 25);
}

TEST(LineInputTest, EndOfInput) {
  ModelOutput output;
  ScriptedKeys keys({"ab"});
  Console console(output, keys);
  dossupport::Text line;
  // A line cut short by the end of input still counts, with its line end echoed.
  ASSERT_TRUE(console.ReadLine(line));
  EXPECT_EQ(line.str(), "ab");
  EXPECT_EQ(output.screen().cursorRow, 2);
  // Nothing was typed before this end of input, so there is no line to return and no line end is
  // echoed.
  EXPECT_FALSE(console.ReadLine(line));
  EXPECT_TRUE(line.empty());
  EXPECT_FALSE(console.WaitForKey());
}

TEST(ConsoleTest, WaitForKeyLeavesTheKeyPending) {
  ModelOutput output;
  ScriptedKeys keys({"x", "yz\n"});
  Console console(output, keys);
  // A burst is not pending until something waits for it, so the wait below really blocks once.
  EXPECT_FALSE(keys.KeyPending());
  EXPECT_TRUE(console.WaitForKey());
  EXPECT_EQ(keys.waits(), 1);
  EXPECT_TRUE(keys.KeyPending());
  dossupport::Text line;
  ASSERT_TRUE(console.ReadLine(line));
  // The "x" that the wait left pending is read first, and the line goes on into the second burst.
  EXPECT_EQ(line.str(), "xyz");
}

// Each way the break key ends the program: "^C" and a line end at the cursor, exit code 255.
TEST(ConsoleTest, BreakKeyEndsTheProgram) {
  struct Case {
    const char* name;
    std::vector<std::string_view> bursts;
    std::string row1;
  };
  // In the first case both letters are echoed before the break arrives with the next burst. In the
  // second the break is already there when "a" has been read: Echo doesn't test for it, so "a"
  // appears, but the next NextKey does, so "b" is lost.
  const Case cases[] = {
      {"typed at the line", {"ab", "\x03"}, "ab^C"},
      // Keys that arrive together with the break and after it are never echoed.
      {"typed ahead",
       {"ab\x03"
        "cd"},
       "a^C"},
  };
  for (const Case& c : cases) {
    ModelOutput output;
    std::vector<std::vector<Key>> script;
    for (const std::string_view b : c.bursts) {
      script.push_back(KeysOf(b));
    }
    ScriptedKeys keys(script);
    Console console(output, keys);
    dossupport::Text line;
    try {
      console.ReadLine(line);
      ADD_FAILURE() << c.name << ": ReadLine returned";
    } catch (const ProgramEnd& end) {
      EXPECT_EQ(end.exitCode, 255) << c.name;
      EXPECT_TRUE(end.message.empty()) << c.name;
    }
    EXPECT_EQ(TrimmedRow(output.screen(), 1), c.row1) << c.name;
    EXPECT_EQ(output.screen().cursorRow, 2) << c.name;
    EXPECT_EQ(output.screen().cursorColumn, 1) << c.name;
  }
}

TEST(ConsoleTest, BreakPendingEndsTheProgramAtTheNextWrite) {
  ModelOutput output;
  ScriptedKeys keys;
  Console console(output, keys);
  console.WriteText("shown");
  keys.TypeNow("\x03");  // pressed while the program is busy writing
  // WriteText tests for the break before it writes, so "^C" follows the earlier text directly.
  EXPECT_THROW(console.WriteText(" never shown"), ProgramEnd);
  EXPECT_EQ(TrimmedRow(output.screen(), 1), "shown^C");
}

TEST(ConsoleTest, OutputFailureIsARunTimeError) {
  // The clear and the text succeed, and the third output call, the line end, fails.
  FailingOutput output(3);
  ScriptedKeys keys;
  Console console(output, keys);
  console.ClearScreen();
  console.WriteText("one");
  try {
    console.WriteLineEnd();
    ADD_FAILURE() << "the failed write was not noticed";
  } catch (const ProgramEnd& end) {
    EXPECT_EQ(end.exitCode, kRunTimeErrorWriteFault);
    EXPECT_EQ(end.message, "Runtime error 160: console output failed: device gone");
  }
}

TEST(ConsoleTest, InputFailureIsARunTimeError) {
  ModelOutput output;
  ScriptedKeys keys({"ab"});
  // Makes the end of the script count as a read failure. The "ab" already typed is then not
  // returned as a cut-short line, because NextKey throws before ReadLine can finish it.
  keys.FailAtEnd();
  Console console(output, keys);
  dossupport::Text line;
  try {
    console.ReadLine(line);
    ADD_FAILURE() << "the failed read was not noticed";
  } catch (const ProgramEnd& end) {
    EXPECT_EQ(end.exitCode, kRunTimeErrorReadFault);
    EXPECT_EQ(end.message, "Runtime error 161: console input failed: scripted failure");
  }
}

TEST(ProgramExitTest, RunProgramRunsTheExitRoutineOnEveryWayOut) {
  int runs = 0;
  // The routine counts its runs, so a missed run and a double run would both show.
  SetExitRoutine([&runs] { ++runs; });
  EXPECT_EQ(RunProgram([] { return 0; }), 0);
  EXPECT_EQ(runs, 1);
  SetExitRoutine([&runs] { ++runs; });
  // A thrown ProgramEnd comes back as an ordinary exit code, and the routine still runs on that
  // path.
  EXPECT_EQ(RunProgram([]() -> int { throw ProgramEnd{255, {}}; }), 255);
  EXPECT_EQ(runs, 2);
  // Once run, the routine is gone until installed again.
  EXPECT_EQ(RunProgram([] { return 7; }), 7);
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace console
