// The built program on a terminal, as a user sees it: run in a pseudo-terminal whose screen an
// emulated terminal holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "console/testing/pty_session.h"

namespace {

using console::PtyProgram;
using console::PtySession;
using console::VtermScreen;
using namespace std::chrono_literals;

constexpr const char* kPrompt = " PLEASE ENTER TICKER SYMBOL, (OR ! TO QUIT):";

// The run directories made by this test process, removed when its tests are done.
class RunDirectories : public ::testing::Environment {
 public:
  static std::vector<std::string>& made() {
    static std::vector<std::string> directories;
    return directories;
  }
  void TearDown() override {
    for (const std::string& directory : made()) {
      std::filesystem::remove_all(directory);
    }
  }
};
const ::testing::Environment* const kRunDirectories =
    ::testing::AddGlobalTestEnvironment(new RunDirectories);

// A directory of its own for each run: the program's working directory and record manager.
std::string RunDirectory() {
  static int runs = 0;
  const std::string directory = ::testing::TempDir() + "/edition_terminal_" +
                                std::to_string(getpid()) + "_" + std::to_string(++runs);
  mkdir(directory.c_str(), 0700);
  RunDirectories::made().push_back(directory);
  return directory;
}

std::unique_ptr<PtySession> StartKestrel(int columns = 80, int rows = 25,
                                         std::vector<std::string> argv = {KESTREL_PATH}) {
  const std::string directory = RunDirectory();
  return std::make_unique<PtySession>(
      PtyProgram{argv,
                 {"LANG=C.UTF-8", "LC_ALL=", "RECORD_MANAGER_DIR=" + directory + "/rm"},
                 directory,
                 columns,
                 rows});
}

bool AnyText(const VtermScreen& screen) {
  return screen.Text().find_first_not_of(" \n") != std::string::npos;
}

// Past the introduction: Enter at the key wait answers the first prompt with an empty line.
void ToThePrompt(PtySession& session) {
  ASSERT_TRUE(session.started()) << session.error();
  ASSERT_TRUE(session.WaitUntil(AnyText)) << "nothing painted";
  session.Type("\r");
  ASSERT_TRUE(session.WaitForText(kPrompt, 25)) << session.screen().Text();
}

TEST(EditionTerminalTest, LineInputKeys) {
  struct Step {
    std::string typed;
    std::string echo;  // the line as echoed after this step; waited for unless last
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      // Escape waits for the pause that tells it from a sequence before it clears the line.
      {"Escape alone clears the line", {{"ab", "ab"}, {"\x1b", ""}, {"cd\r", "cd"}}},
      {"arrow keys are ignored", {{"ab\x1b[D\x1b[Acd\r", "abcd"}}},
      {"function keys are ignored", {{"ab\x1bOP\x1b[15~cd\r", "abcd"}}},
      {"Alt-letter is ignored", {{"ab\x1bxcd\r", "abcd"}}},
      {"UTF-8 typing", {{"caf\xc3\xa9 \xc3\x87\r", "caf\xc3\xa9 \xc3\x87"}}},
      {"a character with no code page 437 form is ignored",
       {{"a\xe2\x82\xac"
         "b\r",
         "ab"}}},
      {"Backspace as 7Fh and 08h",
       {{"abc\x7f\x08"
         "d\r",
         "ad"}}},
      {"Ctrl-S and Ctrl-Z arrive as keys",
       {{"ab\x13\x1a"
         "c\r",
         "ac"}}},
      {"CR LF is one Enter", {{"crlf\r\n", "crlf"}}},
  };
  std::unique_ptr<PtySession> session = StartKestrel();
  ToThePrompt(*session);
  for (const Case& c : cases) {
    for (std::size_t i = 0; i + 1 < c.steps.size(); ++i) {
      session->Type(c.steps[i].typed);
      const std::string echoed = std::string(kPrompt) + " " + c.steps[i].echo;
      EXPECT_TRUE(session->WaitUntil([&](const VtermScreen& s) {
        return s.Row(25) == (c.steps[i].echo.empty() ? std::string(kPrompt) : echoed);
      })) << c.name
          << "\n"
          << session->screen().Text();
    }
    session->Type(c.steps.back().typed);
    const std::string expected = std::string(kPrompt) + " " + c.steps.back().echo;
    // A failed lookup leaves the answered prompt on row 23, the new prompt on row 25.
    EXPECT_TRUE(session->WaitUntil([&](const VtermScreen& s) {
      return s.Row(23) == expected && s.Row(24).empty() && s.Row(25) == kPrompt;
    })) << c.name
        << "\n"
        << session->screen().Text();
  }
  session->Type("!\r");
  const std::optional<int> status = session->WaitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(console::ExitCodeOf(*status), 0);
  // The farewell stays, with the cursor at the start of the row below its last line.
  const VtermScreen& screen = session->screen();
  int lastRow = 0;
  for (int row = 1; row <= screen.rows(); ++row) {
    if (!screen.Row(row).empty()) {
      lastRow = row;
    }
  }
  EXPECT_GT(lastRow, 0);
  EXPECT_EQ(screen.CursorRow(), lastRow + 1) << screen.Text();
  EXPECT_EQ(screen.CursorColumn(), 1);
  EXPECT_FALSE(screen.OnAlternateScreen());
}

TEST(EditionTerminalTest, TerminalModesAreRestoredOnEveryWayOut) {
  struct Case {
    const char* name;
    const char* typed;  // at the prompt, after "ab" has been echoed; nullptr: `signal`
    int signal;
    int exitCode;  // -1: ended by the signal
  };
  const Case cases[] = {
      {"quit", "\x7f\x7f!\r", 0, 0},
      {"break key", "\x03", 0, 255},
      {"SIGTERM", nullptr, SIGTERM, -1},
      {"SIGHUP: the input has ended, the quit path runs", nullptr, SIGHUP, 0},
  };
  for (const Case& c : cases) {
    std::unique_ptr<PtySession> session = StartKestrel();
    ToThePrompt(*session);
    session->Type("ab");
    ASSERT_TRUE(session->WaitForText(std::string(kPrompt) + " ab", 25)) << c.name;
    if (c.typed != nullptr) {
      session->Type(c.typed);
    } else {
      session->Signal(c.signal);
    }
    const std::optional<int> status = session->WaitForExit();
    ASSERT_TRUE(status.has_value()) << c.name;
    if (c.exitCode >= 0) {
      EXPECT_EQ(console::ExitCodeOf(*status), c.exitCode) << c.name;
    } else {
      EXPECT_EQ(console::SignalOf(*status), c.signal) << c.name;
    }
    EXPECT_TRUE(console::SameModes(session->Modes(), session->initialModes()))
        << c.name << ": " << console::DescribeModes(session->Modes());
    if (c.exitCode == 255) {
      // Below the break's echo, once the terminal is restored, why there is no record manager
      // (this directory has no Btrieve).
      EXPECT_EQ(session->Row(23), std::string(kPrompt) + " ab^C") << session->screen().Text();
      EXPECT_EQ(session->Row(24), "kestrel: could not run ./Btrieve: No such file or directory");
      EXPECT_EQ(session->screen().CursorRow(), 25);
    }
  }
}

// On a terminal too, --help and --version only write their text: no screen is drawn (not one
// escape sequence) and the terminal's modes are never touched.
TEST(EditionTerminalTest, HelpAndVersionLeaveTheTerminalAlone) {
  for (const char* option : {"--help", "--version"}) {
    std::unique_ptr<PtySession> session = StartKestrel(80, 25, {KESTREL_PATH, option});
    const std::optional<int> status = session->WaitForExit();
    ASSERT_TRUE(status.has_value()) << option;
    EXPECT_EQ(console::ExitCodeOf(*status), 0) << option;
    EXPECT_EQ(session->output().find('\x1b'), std::string::npos) << option;
    EXPECT_TRUE(session->output().starts_with(option == std::string("--help") ? "Usage: kestrel"
                                                                              : "kestrel "))
        << option << ": " << session->output();
    EXPECT_TRUE(console::SameModes(session->Modes(), session->initialModes())) << option;
  }
}

TEST(EditionTerminalTest, SmallWindowThenResized) {
  // The common default window, one row short: the message says what to do.
  {
    std::unique_ptr<PtySession> session = StartKestrel(80, 24);
    ASSERT_TRUE(session->started()) << session->error();
    EXPECT_TRUE(session->WaitForText("The screen needs 80x25; this terminal is 80x24.", 1))
        << session->screen().Text();
    EXPECT_TRUE(session->WaitForText("Enlarge the window, or press Ctrl-C to quit.", 2))
        << session->screen().Text();
  }
  std::unique_ptr<PtySession> session = StartKestrel(60, 20);
  ASSERT_TRUE(session->started()) << session->error();
  EXPECT_TRUE(session->WaitForText("The screen needs 80x25; this terminal is 60x20.", 1))
      << session->screen().Text();
  // Keys typed while the screen cannot be seen are dropped: the introduction is still there.
  session->Type("\r");
  session->Settle(200ms);
  session->Resize(100, 30);
  ASSERT_TRUE(session->WaitUntil(AnyText));
  session->Settle(200ms);
  EXPECT_EQ(session->screen().Text().find(kPrompt), std::string::npos)
      << "the key typed in the small window went on\n"
      << session->screen().Text();
  ToThePrompt(*session);
  session->Resize(79, 25);
  EXPECT_TRUE(session->WaitForText("this terminal is 79x25.", 1)) << session->screen().Text();
  session->Type("!\r");  // dropped: the program does not end unseen
  session->Settle(200ms);
  session->Resize(80, 25);
  EXPECT_TRUE(session->WaitUntil([](const VtermScreen& s) { return s.Row(25) == kPrompt; }))
      << session->screen().Text();
  session->Type("xyz");
  EXPECT_TRUE(session->WaitForText(std::string(kPrompt) + " xyz", 25)) << session->screen().Text();
  // The break key still ends the program at once in a small window.
  session->Resize(60, 20);
  EXPECT_TRUE(session->WaitForText("this terminal is 60x20.", 1)) << session->screen().Text();
  session->Type("\x03");
  const std::optional<int> status = session->WaitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(console::ExitCodeOf(*status), 255);
}

TEST(EditionTerminalTest, ClosedTerminalTakesTheQuitPath) {
  // With SIGHUP ignored (as under nohup) the program sees the closed terminal through the read
  // that returns its end.
  std::unique_ptr<PtySession> session =
      StartKestrel(80, 25, {"/bin/sh", "-c", "trap '' HUP; exec \"$0\"", KESTREL_PATH});
  ToThePrompt(*session);
  session->HangUp();
  const std::optional<int> status = session->WaitForExit();
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  EXPECT_EQ(console::ExitCodeOf(*status), 0);
}

}  // namespace
