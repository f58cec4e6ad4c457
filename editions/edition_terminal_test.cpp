// The built program on a terminal, as a user sees it: run in a pseudo-terminal whose screen an
// emulated terminal holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
  std::string directory = ::testing::TempDir() + "/edition_terminal_" + std::to_string(getpid()) +
                          "_" + std::to_string(++runs);
  mkdir(directory.c_str(), 0700);
  RunDirectories::made().push_back(directory);
  return directory;
}

// kestrel in a run directory of its own, `environment` added to the test's.
PtyProgram Kestrel(std::vector<std::string> argv = {KESTREL_PATH},
                   const std::vector<std::string>& environment = {}) {
  const std::string directory = RunDirectory();
  PtyProgram program{std::move(argv),
                     {"LANG=C.UTF-8", "LC_ALL=", "RECORD_MANAGER_DIR=" + directory + "/rm"},
                     directory};
  program.environment.insert(program.environment.end(), environment.begin(), environment.end());
  return program;
}

std::unique_ptr<PtySession> StartKestrel(int columns = 80, int rows = 25,
                                         std::vector<std::string> argv = {KESTREL_PATH}) {
  PtyProgram program = Kestrel(std::move(argv));
  program.columns = columns;
  program.rows = rows;
  return std::make_unique<PtySession>(program);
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
    // What the shell writes next starts a line of its own.
    EXPECT_EQ(session->screen().CursorColumn(), 1) << c.name << "\n" << session->screen().Text();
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

// Started in a session of its own (setsid, or su, which starts one too) the program has no job
// control: no shell could continue it. The suspend key then stops nothing, neither the program
// nor the job that started it, and the dialogue goes on, on the screen and in plain text.
TEST(EditionTerminalTest, WithoutJobControlTheSuspendKeyStopsNothing) {
  for (const char* term : {"TERM=xterm", "TERM=dumb"}) {
    PtyProgram program = Kestrel({"/usr/bin/setsid", "-w", KESTREL_PATH}, {term});
    program.asJob = true;
    PtySession session(program);
    ASSERT_TRUE(session.started()) << session.error();
    ASSERT_TRUE(session.WaitForText("PRESS ANY KEY TO CONTINUE")) << term << "\n"
                                                                  << session.screen().Text();
    session.Type("\r");
    ASSERT_TRUE(session.WaitForText(kPrompt)) << term << "\n" << session.screen().Text();
    session.Type("\x1a");
    session.Settle(300ms);
    EXPECT_FALSE(session.Stopped()) << term << ": the job that started it stopped";
    EXPECT_FALSE(console::SameModes(session.Modes(), session.initialModes()))
        << term << ": the terminal was handed back";
    // The answered line stays above a new prompt: the program still draws.
    session.Type("xyz\r");
    EXPECT_TRUE(session.WaitUntil([](const VtermScreen& s) {
      return s.Row(s.CursorRow() - 2) == std::string(kPrompt) + " xyz" &&
             s.Row(s.CursorRow()) == kPrompt;
    })) << term
        << ": the dialogue froze\n"
        << session.screen().Text();
    session.Type("!\r");
    const std::optional<int> status = session.WaitForExit();
    ASSERT_TRUE(status.has_value()) << term << ": still running\n" << session.screen().Text();
    EXPECT_EQ(console::ExitCodeOf(*status), 0) << term;
    EXPECT_NE(session.screen().Text().find("WE THANK YOU FOR USING"), std::string::npos)
        << term << ": no farewell\n"
        << session.screen().Text();
    EXPECT_TRUE(console::SameModes(session.Modes(), session.initialModes()))
        << term << ": " << console::DescribeModes(session.Modes());
  }
}

// The suspend key is the terminal's own (stty susp), or none when the terminal has none.
TEST(EditionTerminalTest, TheSuspendKeyIsTheTerminals) {
  struct Case {
    const char* stty;
    const char* suspends;  // nullptr: no key does
    const char* typed;     // a key that does not
  };
  const Case cases[] = {
      {"susp undef", nullptr, "\x1a"},
      {"susp ^Y", "\x19", "\x1a"},
  };
  for (const Case& c : cases) {
    PtyProgram program =
        Kestrel({"/bin/sh", "-c", std::string("stty ") + c.stty + "; exec \"$0\"", KESTREL_PATH});
    program.asJob = true;
    PtySession session(program);
    ToThePrompt(session);
    session.Type(c.typed);
    session.Settle(300ms);
    EXPECT_FALSE(session.Stopped()) << c.stty;
    if (c.suspends != nullptr) {
      session.Type(c.suspends);
      EXPECT_TRUE(session.WaitUntil([&](const VtermScreen&) { return session.Stopped(); }, 3s))
          << c.stty << ": not stopped";
      session.Signal(SIGCONT);
    }
    session.Type("!\r");
    const std::optional<int> status = session.WaitForExit();
    ASSERT_TRUE(status.has_value()) << c.stty;
    EXPECT_EQ(console::ExitCodeOf(*status), 0) << c.stty;
  }
}

// A stopped viewer hung up by its shell (which continues a stopped job to let it see the signal)
// quits, in the background, without taking the terminal from the shell.
TEST(EditionTerminalTest, AStoppedViewerHungUpQuitsInTheBackground) {
  PtyProgram program = Kestrel({"/bin/bash", "--norc", "--noprofile", "-i"}, {"PS1=$ "});
  PtySession session(program);
  ASSERT_TRUE(session.started()) << session.error();
  ASSERT_TRUE(session.WaitForText("$")) << session.screen().Text();
  session.Type(std::string(KESTREL_PATH) + "\r");
  ASSERT_TRUE(session.WaitForText("PRESS ANY KEY TO CONTINUE")) << session.screen().Text();
  session.Type("\r");
  ASSERT_TRUE(session.WaitForText(kPrompt, 25)) << session.screen().Text();
  session.Type("\x1a");
  ASSERT_TRUE(session.WaitForText("Stopped")) << session.screen().Text();
  session.Type("echo \"job $(jobs -p %1)\"\r");
  pid_t job = 0;
  ASSERT_TRUE(session.WaitUntil([&](const VtermScreen& s) {
    const std::string text = s.Text();
    job = static_cast<pid_t>(std::atoi(text.c_str() + text.rfind("job ") + 4));
    return job > 0;
  })) << session.screen().Text();
  session.Type("kill -HUP %1\r");
  // Gone (or a zombie, not yet waited for), not stopped again.
  const auto state = [job] {
    std::ifstream stat("/proc/" + std::to_string(job) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t end = line.rfind(')');
    return end == std::string::npos || end + 2 >= line.size() ? 'Z' : line[end + 2];
  };
  EXPECT_TRUE(session.WaitUntil([&](const VtermScreen&) { return state() == 'Z'; }, 5s))
      << "state " << state() << "\n"
      << session.screen().Text();
  session.Type("\r");
  EXPECT_TRUE(session.WaitForText("Done")) << session.screen().Text();
  session.Type("exit\r");
  EXPECT_TRUE(session.WaitForExit().has_value());
}

// What the terminal sends of itself (focus events, mouse reports) or answers (device attributes,
// colours, the cursor's position) is no key: the introduction waits on, and the line is as typed.
TEST(EditionTerminalTest, OnlyKeysAreKeys) {
  const char* const reports[] = {
      "\x1b[I",                            // focus in
      "\x1b[O",                            // focus out
      "\x1b[M !!",                         // mouse, X10 encoding
      "\x1b[<0;12;5M\x1b[<0;12;5m",        // mouse, SGR encoding
      "\x1b[32;12;5M",                     // mouse, urxvt encoding
      "\x1b[?64;1;2;6;22c",                // primary device attributes
      "\x1b[>41;380;0c",                   // secondary device attributes
      "\x1b]11;rgb:0000/0000/0000\x07",    // a colour, ended by BEL
      "\x1b]10;rgb:ffff/ffff/ffff\x1b\\",  // a colour, ended by ST
      "\x1b[12;40R",                       // the cursor's position
  };
  for (const char* term : {"TERM=xterm", "TERM=dumb"}) {
    PtySession session(Kestrel({KESTREL_PATH}, {term}));
    ASSERT_TRUE(session.started()) << session.error();
    ASSERT_TRUE(session.WaitForText("PRESS ANY KEY TO CONTINUE")) << term;
    for (const char* report : reports) {
      session.Type(report);
      session.Settle(20ms);
    }
    session.Settle(500ms);
    EXPECT_EQ(session.screen().Text().find(kPrompt), std::string::npos)
        << term << ": a report ended the introduction\n"
        << session.screen().Text();
    session.Type("x");
    ASSERT_TRUE(session.WaitForText(std::string(kPrompt) + " x")) << term << "\n"
                                                                  << session.screen().Text();
    for (const char* report : reports) {
      session.Type(report);
    }
    session.Type("y\r");
    EXPECT_TRUE(session.WaitForText(std::string(kPrompt) + " xy")) << term << "\n"
                                                                   << session.screen().Text();
    session.Type("!\r");
    const std::optional<int> status = session.WaitForExit();
    ASSERT_TRUE(status.has_value()) << term;
    EXPECT_EQ(console::ExitCodeOf(*status), 0) << term;
  }
}

// Keys in the forms of the kitty keyboard protocol (CSI code;modifiers u) and of xterm's
// modifyOtherKeys (CSI 27;modifiers;code ~), which a terminal left in those modes by an earlier
// program sends, are the keys they stand for: Escape and Ctrl-A clear the line, a letter is
// typed, a key let go is nothing, Enter ends the line, Ctrl-C is the break key. On the screen,
// which starts by turning the protocols off where the terminal has them, and in the plain
// dialogue, which sends no sequence at all.
TEST(EditionTerminalTest, KeysOfTheKeyboardProtocols) {
  for (const char* term : {"TERM=xterm", "TERM=dumb"}) {
    for (const char* breakKey : {"\x1b[99;5u", "\x1b[27;5;99~"}) {
      PtySession session(Kestrel({KESTREL_PATH}, {term}));
      ASSERT_TRUE(session.WaitForText("PRESS ANY KEY TO CONTINUE")) << term;
      session.Type("\x1b[13u");
      ASSERT_TRUE(session.WaitForText(kPrompt)) << term << "\n" << session.screen().Text();
      session.Type("ab\x1b[27u");
      session.Type("x\x1b[97u\x1b[27;5;97~c\x1b[98;2u\x1b[100;1:3u\x1b[13u");
      EXPECT_TRUE(session.WaitForText(std::string(kPrompt) + " cB")) << term << "\n"
                                                                     << session.screen().Text();
      session.Type(breakKey);
      const std::optional<int> status = session.WaitForExit();
      ASSERT_TRUE(status.has_value()) << term << ": " << breakKey;
      EXPECT_EQ(console::ExitCodeOf(*status), 255) << term << "\n" << session.screen().Text();
      EXPECT_TRUE(console::SameModes(session.Modes(), session.initialModes())) << term;
      const bool screen = term == std::string("TERM=xterm");
      EXPECT_EQ(session.output().find("\x1b[<u\x1b[>4m") != std::string::npos, screen) << term;
      if (!screen) {
        EXPECT_EQ(session.output().find('\x1b'), std::string::npos) << term;
      }
    }
  }
}

// rxvt-unicode's keys with Shift end in "$" (Shift-End ESC [ 8 $, Shift-Delete, Shift-F11
// ESC [ 23 $): each is taken whole, and what is typed after it, at once or a little later, is
// typed as it was.
TEST(EditionTerminalTest, RxvtsKeysWithShiftSwallowNothing) {
  PtySession session(Kestrel({KESTREL_PATH}, {"TERM=rxvt-unicode"}));
  ToThePrompt(session);
  const auto answered = [&](const std::string& line) {
    return session.WaitUntil([&](const VtermScreen& s) {
      return s.Row(23) == std::string(kPrompt) + " " + line && s.Row(25) == kPrompt;
    });
  };
  session.Type("x\x1b[8$");
  for (const char* typed : {"i", "b", "m"}) {
    session.Settle(100ms);
    session.Type(typed);
  }
  session.Type("\r");
  EXPECT_TRUE(answered("xibm")) << session.screen().Text();
  session.Type("x\x1b[8$12\x1b[3$ab\x1b[23$c\r");
  EXPECT_TRUE(answered("x12abc")) << session.screen().Text();
  session.Type("!\r");
  const std::optional<int> status = session.WaitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(console::ExitCodeOf(*status), 0);
}

// On a slow link the bytes of one key may come well apart: the key is still taken whole, whatever
// the place of the pause.
TEST(EditionTerminalTest, AKeysBytesMayComeApart) {
  const std::vector<std::vector<std::string>> keys = {
      {"\x1b", "[A"}, {"\x1b[", "B"}, {"\x1b[1;", "5C"}, {"\x1b", "O", "P"}, {"\x1b", "x"}};
  std::unique_ptr<PtySession> session = StartKestrel();
  ToThePrompt(*session);
  session->Type("ab");
  for (const std::vector<std::string>& key : keys) {
    for (const std::string& piece : key) {
      session->Type(piece);
      session->Settle(150ms);
    }
  }
  session->Type("c\r");
  EXPECT_TRUE(session->WaitUntil([](const VtermScreen& s) {
    return s.Row(23) == std::string(kPrompt) + " abc" && s.Row(25) == kPrompt;
  })) << session->screen().Text();
}

// Descriptions the painter cannot use whole: one whose cursor addressing takes a string gets the
// plain dialogue and its notice; without the others that take one, the screen is painted all the
// same. The terminal library would read the numbers given as the addresses of strings.
TEST(EditionTerminalTest, DescriptionsWithStringParameters) {
  const std::string directory = RunDirectory();
  const std::string source = directory + "/entries.src";
  {
    std::ofstream entries(source);
    entries << "badcup|cursor addressing with a string parameter,\n"
               "\tcup=\\E[%p1%s;%p2%sH, use=xterm,\n"
               "badother|other capabilities with string parameters,\n"
               "\tcsr=\\E[%p1%s;%p2%sr, hpa=\\E[%p1%10sG, indn=\\E[%p1%lS, use=xterm,\n";
  }
  ASSERT_EQ(std::system(("tic -o '" + directory + "/terminfo' '" + source + "'").c_str()), 0);
  struct Case {
    const char* term;
    const char* shown;  // first
  };
  const Case cases[] = {
      {"TERM=badcup", "TERM=badcup: cannot place the cursor"},
      {"TERM=badother", "PRECISE, RELIABLE, FORECASTS"},
  };
  for (const Case& c : cases) {
    PtySession session(Kestrel({KESTREL_PATH}, {c.term, "TERMINFO=" + directory + "/terminfo"}));
    ASSERT_TRUE(session.started()) << session.error();
    EXPECT_TRUE(session.WaitUntil([&](const VtermScreen&) {
      return session.output().find(c.shown) != std::string::npos;
    })) << c.term
        << "\n"
        << session.screen().Text();
    session.Type("\r");
    EXPECT_TRUE(session.WaitForText(kPrompt)) << c.term << "\n" << session.screen().Text();
    session.Type("!\r");
    const std::optional<int> status = session.WaitForExit();
    ASSERT_TRUE(status.has_value()) << c.term;
    EXPECT_EQ(console::ExitCodeOf(*status), 0)
        << c.term << ": signal " << console::SignalOf(*status);
  }
}

// A window made too small while the program ends (here while the unload command runs) is left
// with the last screen's lines, which it wraps, not with the line that asks for a larger window.
TEST(EditionTerminalTest, AWindowTooSmallAtTheEndKeepsTheFarewell) {
  PtyProgram program = Kestrel();
  {
    std::ofstream butil(program.workingDirectory + "/Butil");
    butil << "#!/bin/sh\nsleep 1\n";
  }
  ASSERT_EQ(chmod((program.workingDirectory + "/Butil").c_str(), 0700), 0);
  PtySession session(program);
  ToThePrompt(session);
  session.Type("!\r");
  ASSERT_TRUE(session.WaitForText("WE THANK YOU FOR USING")) << session.screen().Text();
  session.Resize(60, 20);
  const std::optional<int> status = session.WaitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(console::ExitCodeOf(*status), 0);
  const std::string shown = session.screen().Text();
  EXPECT_EQ(shown.find("80x25"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Error removing Btrieve STATUS is 20"), std::string::npos) << shown;
  EXPECT_EQ(session.screen().CursorColumn(), 1);
  EXPECT_EQ(session.Row(session.screen().CursorRow()), "") << shown;
}

}  // namespace
