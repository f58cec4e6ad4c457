// The query from end to end: kestrel on a terminal, in a directory laid out as a user's
// (Btrieve, Butil and the data file), with the real record manager in a directory of the
// test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "console/testing/pty_session.h"
#include "console/testing/tmux_session.h"
#include "editions/testing/kestrel_on_a_terminal.h"
#include "editions/testing/kestrel_on_pipes.h"
#include "recordmanager/testing/test_daemon.h"
#include "recordmanager/transport/user_directory.h"
#include "viewer/product_settings.h"

namespace {

using console::PtySession;
using console::VtermScreen;
using editions::testing::Kestrel;
using editions::testing::kPrompt;
using editions::testing::PipedViewer;
using editions::testing::Query;
using editions::testing::StartKestrel;
namespace rmt = recordmanager::testing;

const std::string kPhone(viewer::kProductSettings.supportTelephone);

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override { recordManagerDir_ = home_.File("rm"); }
  void TearDown() override { rmt::KillProgramDaemon(recordManagerDir_); }

  void WithPrograms() {
    ASSERT_EQ(symlink(BTRIEVE_PATH, home_.File("Btrieve").c_str()), 0);
    ASSERT_EQ(symlink(BUTIL_PATH, home_.File("Butil").c_str()), 0);
  }
  void WithData() {
    rmt::MakeForecastFile(
        home_.File("#DSK_BTR.ROT"),
        {rmt::MakeRecord("ABC   930820", '5'), rmt::MakeRecord("ABC   930827", '5'),
         rmt::MakeRecord("MMM   930101", '5'), rmt::MakeRecord("XYZ   930820", '5')});
  }

  // What kestrel's environment adds to the test's: the test's own record manager directory.
  std::vector<std::string> Environment() const {
    return {"RECORD_MANAGER_DIR=" + recordManagerDir_};
  }
  // Starts kestrel and goes past the introduction to the first prompt.
  std::unique_ptr<PtySession> Start() const { return StartKestrel(home_.path(), Environment()); }

  static std::vector<std::string> Rows(const PtySession& session, int first, int last) {
    std::vector<std::string> rows;
    for (int row = first; row <= last; ++row) {
      rows.push_back(session.Row(row));
    }
    return rows;
  }

  static int Quit(PtySession& session) {
    session.Type("!\r");
    const std::optional<int> status = session.WaitForExit();
    return status ? console::ExitCodeOf(*status) : -2;
  }

  // The record manager unloads a moment after the last Stop: waits a few seconds for it.
  bool Unloaded() const {
    for (int i = 0; i < 500 && SocketExists(); ++i) {
      usleep(10000);
    }
    return !SocketExists();
  }

  bool SocketExists() const {
    struct stat info {};
    return lstat((recordManagerDir_ + "/" + std::string(recordmanager::kSocketName)).c_str(),
                 &info) == 0;
  }

  rmt::TemporaryDirectory home_;
  std::string recordManagerDir_;
};

TEST_F(QueryTest, LooksUpSymbolsThroughTheRecordManager) {
  WithPrograms();
  WithData();
  std::unique_ptr<PtySession> session = Start();
  ASSERT_TRUE(SocketExists()) << "the loader started the record manager";
  // The report scrolled up one row: its date row stands on row 11.
  EXPECT_TRUE(Query(*session, "abc", 11,
                    " STOCK TICKER SYMBOL: ABC      DATE OF FORECAST (YYMMDD): 930827"))
      << session->screen().Text();
  EXPECT_TRUE(Query(*session, "def", 4, " SYMBOL: DEF is NOT FOUND in this OTC data base."))
      << session->screen().Text();
  EXPECT_TRUE(Query(*session, "aaa", 23, std::string(kPrompt) + " aaa"))
      << session->screen().Text();
  EXPECT_EQ(Quit(*session), 0);
  // The farewell, and nothing below it: the close, the unload command and the stop went well.
  EXPECT_EQ(session->Row(18).substr(0, 10), " *********");
  EXPECT_EQ(Rows(*session, 19, 25), std::vector<std::string>(7, ""));
  EXPECT_EQ(session->screen().CursorRow(), 19);
  EXPECT_TRUE(Unloaded());
}

// A window grown or shrunk at any point of the dialogue shows the screen it showed at 80x25,
// and nothing else: scrolled-off rows that a taller window brings back are cleared away.
TEST_F(QueryTest, EveryResizeShowsTheScreenAsAt80x25) {
  WithPrograms();
  WithData();
  auto session = std::make_unique<PtySession>(Kestrel(home_.path(), Environment()));
  ASSERT_TRUE(session->started()) << session->error();
  const auto expectSameAfterResizes = [&](const char* stage) {
    const std::vector<std::string> rows = Rows(*session, 1, 25);
    const int cursorRow = session->screen().CursorRow();
    const int cursorColumn = session->screen().CursorColumn();
    for (const auto& [columns, height] : {std::pair{100, 32}, std::pair{80, 25}, std::pair{120, 40},
                                          std::pair{90, 26}, std::pair{80, 25}}) {
      session->Resize(columns, height);
      EXPECT_TRUE(session->WaitUntil([&, lastRow = height](const VtermScreen& s) {
        for (int row = 26; row <= lastRow; ++row) {
          if (!s.Row(row).empty()) {
            return false;
          }
        }
        return Rows(*session, 1, 25) == rows && s.CursorRow() == cursorRow &&
               s.CursorColumn() == cursorColumn;
      })) << stage
          << " at " << columns << "x" << height << "\n"
          << session->screen().Text();
    }
  };
  ASSERT_TRUE(session->WaitForText("PRESS ANY KEY TO CONTINUE", 24)) << session->screen().Text();
  expectSameAfterResizes("introduction");
  session->Type("\r");
  ASSERT_TRUE(session->WaitUntil([](const VtermScreen& s) {
    return s.Row(25) == kPrompt && s.Text().find("CAVEAT") != std::string::npos;
  })) << session->screen().Text();
  expectSameAfterResizes("caveat and prompt");
  ASSERT_TRUE(Query(*session, "abc", 11,
                    " STOCK TICKER SYMBOL: ABC      DATE OF FORECAST (YYMMDD): 930827"))
      << session->screen().Text();
  expectSameAfterResizes("report");
  ASSERT_TRUE(Query(*session, "xyz", 11,
                    " STOCK TICKER SYMBOL: XYZ      DATE OF FORECAST (YYMMDD): 930820"))
      << session->screen().Text();
  expectSameAfterResizes("second report");
  EXPECT_EQ(Quit(*session), 0);
}

// The screens are the status-20 reports as ever; below them, once the terminal is restored, a
// line for each program that could not be run says why.
TEST_F(QueryTest, NoRecordManagerAtAll) {
  WithData();  // but no Btrieve or Butil to run
  std::unique_ptr<PtySession> session = Start();
  EXPECT_EQ(Rows(*session, 21, 22),
            (std::vector<std::string>{" Error opening DataFile Status = 20",
                                      " Please call " + kPhone + " for assistance."}))
      << session->screen().Text();
  EXPECT_EQ(session->screen().Text().find("could not run"), std::string::npos)
      << "said on the screen while it is the program's";
  EXPECT_TRUE(Query(*session, "abc", 23, std::string(kPrompt) + " abc"));
  EXPECT_EQ(Quit(*session), 0);
  EXPECT_EQ(Rows(*session, 17, 25),
            (std::vector<std::string>{
                "",
                "  Error in CLOSE operation. Status = 20",
                "  Call " + kPhone + " for assistance.",
                "",
                " Error removing Btrieve STATUS is 20",
                " Please call " + kPhone + " for assistance.",
                "kestrel: could not run ./Btrieve: No such file or directory",
                "kestrel: could not run ./Butil: No such file or directory",
                "",
            }))
      << session->screen().Text();

  // In plain text the line comes at once, beside the same reports.
  PipedViewer plain(home_.path(), Environment());
  plain.Type("\n");
  ASSERT_TRUE(plain.WaitForText(kPrompt)) << plain.output();
  EXPECT_NE(plain.output().find("kestrel: could not run ./Btrieve: No such file or directory\n"),
            std::string::npos)
      << plain.output();
  EXPECT_NE(plain.output().find(" Error opening DataFile Status = 20\n"), std::string::npos);
  plain.Type("!\n");
  EXPECT_EQ(plain.WaitForExit(), std::optional<int>(0));
  EXPECT_NE(plain.output().find("kestrel: could not run ./Butil: No such file or directory\n"),
            std::string::npos)
      << plain.output();
}

// Notices outside the screen begin with the program's name.
TEST_F(QueryTest, NoticesBeginWithTheProgramsName) {
  WithPrograms();
  WithData();
  PtySession session(
      Kestrel(home_.path(), {"TERM=dumb", "RECORD_MANAGER_DIR=" + recordManagerDir_}));
  ASSERT_TRUE(session.WaitForText("PRESS ANY KEY TO CONTINUE")) << session.screen().Text();
  EXPECT_TRUE(session.output().starts_with(
      "kestrel: TERM=dumb: cannot place the cursor; the dialogue runs as plain text.\r\n"))
      << session.output().substr(0, 200);
}

TEST_F(QueryTest, MissingDataFile) {
  WithPrograms();
  std::unique_ptr<PtySession> session = Start();
  EXPECT_EQ(Rows(*session, 21, 22),
            (std::vector<std::string>{" Error opening DataFile Status = 12",
                                      " Please call " + kPhone + " for assistance."}))
      << session->screen().Text();
  EXPECT_TRUE(Query(*session, "abc", 23, std::string(kPrompt) + " abc"));
  EXPECT_EQ(Quit(*session), 0);
  // The Close of a file never opened fails; its report follows the unload command, and the
  // Stop still unloads the record manager.
  EXPECT_EQ(Rows(*session, 19, 22), (std::vector<std::string>{
                                        "",
                                        "  Error in CLOSE operation. Status = 3",
                                        "  Call " + kPhone + " for assistance.",
                                        "",
                                    }))
      << session->screen().Text();
  EXPECT_TRUE(Unloaded());
}

// The sample data as a user gets it: loaded with Butil from data/, every symbol typed into the
// edition's program (in plain-text mode) gives the report of its latest record.
TEST_F(QueryTest, EverySampleSymbolGivesItsLatestReport) {
  WithPrograms();
  struct Edition {
    const char* program;
    const char* dataFile;
    const char* text;
  };
  const Edition editions[] = {
      {KESTREL_PATH, "#DSK_BTR.ROT", DATA_DIR "/otc_forecasts.txt"},
      {OSPREY_PATH, "#DSK_BTR.RAN", DATA_DIR "/nyse_amex_forecasts.txt"},
  };
  for (const Edition& edition : editions) {
    std::map<std::string, std::string> latest;  // symbol -> its highest date text
    std::ifstream records(edition.text);
    for (std::string record; std::getline(records, record);) {
      std::string& date = latest[record.substr(0, 6)];
      date = std::max(date, record.substr(6, 6));
    }
    ASSERT_GT(latest.size(), 200u) << edition.text;
    std::ofstream typed(home_.File("typed.txt"));
    for (const auto& entry : latest) {
      typed << entry.first << "\n";
    }
    typed << "!\n";
    typed.close();

    const std::string script = "cd '" + home_.path() + "' && export RECORD_MANAGER_DIR='" +
                               recordManagerDir_ + "' && ./Butil -create '" + edition.dataFile +
                               "' >/dev/null && ./Butil -load '" + edition.text + "' '" +
                               edition.dataFile + "' >/dev/null && '" + edition.program +
                               "' < typed.txt > shown.txt";
    ASSERT_EQ(std::system(script.c_str()), 0) << script;
    std::ifstream shownFile(home_.File("shown.txt"));
    std::stringstream shown;
    shown << shownFile.rdbuf();
    for (const auto& [symbol, date] : latest) {
      std::string trimmedDate = date;
      trimmedDate.erase(0, std::min(trimmedDate.find_first_not_of('0'), trimmedDate.size() - 1));
      const std::string row =
          "\n STOCK TICKER SYMBOL: " + symbol + "   DATE OF FORECAST (YYMMDD): " + trimmedDate;
      EXPECT_NE(shown.str().find(row + "\n"), std::string::npos) << edition.program << row;
    }
    EXPECT_EQ(shown.str().find("NOT FOUND"), std::string::npos) << edition.program;
    EXPECT_EQ(shown.str().find("Error"), std::string::npos) << edition.program;
    EXPECT_TRUE(Unloaded());
  }
}

TEST_F(QueryTest, BreakKeyEndsAtOnce) {
  WithPrograms();
  WithData();
  std::unique_ptr<PtySession> session = Start();
  session->Type("ab");
  ASSERT_TRUE(session->WaitForText(std::string(kPrompt) + " ab", 25));
  session->Type("\x03");
  const std::optional<int> status = session->WaitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(console::ExitCodeOf(*status), 255);
  // No quit path: no farewell, and the record manager stays loaded (the fixture ends it).
  EXPECT_EQ(session->Row(24), std::string(kPrompt) + " ab^C");
  EXPECT_EQ(session->screen().Text().find("WE THANK YOU"), std::string::npos);
  EXPECT_TRUE(SocketExists());
}

// In plain-text mode a Ctrl-C byte is the break key when line input reaches it: the lines
// typed before it are looked up as usual.
TEST_F(QueryTest, PlainTextCtrlCAfterALookup) {
  WithPrograms();
  WithData();
  const std::string script = "cd '" + home_.path() + "' && printf '\\nabc\\n\\003xyz\\n!\\n' | " +
                             "RECORD_MANAGER_DIR='" + recordManagerDir_ + "' '" + KESTREL_PATH +
                             "' > shown.txt";
  const int status = std::system(script.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << script;
  EXPECT_EQ(WEXITSTATUS(status), 255);
  std::ifstream shownFile(home_.File("shown.txt"), std::ios::binary);
  std::stringstream read;
  read << shownFile.rdbuf();
  const std::string shown = read.str();
  const std::string report = "\n STOCK TICKER SYMBOL: ABC      DATE OF FORECAST (YYMMDD): 930827\n";
  const std::size_t reportAt = shown.find(report);
  ASSERT_NE(reportAt, std::string::npos) << shown;
  // Then the prompt, the break's echo on it, and nothing more: no lookup of XYZ, no farewell.
  const std::string last = std::string("\n").append(kPrompt).append(" ^C\n");
  EXPECT_TRUE(shown.ends_with(last)) << shown;
  EXPECT_EQ(shown.find(kPrompt, reportAt), shown.size() - last.size() + 1) << shown;
  EXPECT_EQ(shown.find("XYZ"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("WE THANK YOU"), std::string::npos) << shown;
}

// A hang-up takes the quit path in every mode, as "!" does: SIGHUP, a closed terminal or a tmux
// session killed, on the screen, in the plain dialogue and in plain text over pipes. The program
// ends with exit code 0 and writes nothing more (no farewell), and the record manager, which no
// other program uses, is unloaded.
TEST_F(QueryTest, EveryHangUpTakesTheQuitPath) {
  WithPrograms();
  WithData();
  struct Case {
    const char* name;
    const char* term;
    bool closeTheTerminal;  // else SIGHUP
  };
  const Case cases[] = {
      {"SIGHUP on the screen", "TERM=xterm", false},
      {"the screen's terminal closed", "TERM=xterm", true},
      {"SIGHUP in the plain dialogue", "TERM=dumb", false},
      {"the plain dialogue's terminal closed", "TERM=dumb", true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> environment = Environment();
    environment.emplace_back(c.term);
    PtySession session(Kestrel(home_.path(), environment));
    ASSERT_TRUE(session.WaitForText("PRESS ANY KEY TO CONTINUE")) << c.name;
    session.Type("\r");
    ASSERT_TRUE(session.WaitForText(kPrompt)) << c.name << "\n" << session.screen().Text();
    ASSERT_TRUE(SocketExists()) << c.name;
    if (c.closeTheTerminal) {
      session.HangUp();
    } else {
      session.Signal(SIGHUP);
    }
    const std::optional<int> status = session.WaitForExit();
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_EQ(console::ExitCodeOf(*status), 0)
        << c.name << ": signal " << console::SignalOf(*status) << "\n"
        << session.screen().Text();
    if (!c.closeTheTerminal) {
      EXPECT_TRUE(console::SameModes(session.Modes(), session.initialModes()))
          << c.name << ": " << console::DescribeModes(session.Modes());
    }
    EXPECT_EQ(session.screen().Text().find("WE THANK YOU"), std::string::npos)
        << c.name << "\n"
        << session.screen().Text();
    EXPECT_TRUE(Unloaded()) << c.name;
  }
  {
    PipedViewer viewer(home_.path(), Environment());
    ASSERT_TRUE(viewer.started());
    viewer.Type("\n");
    ASSERT_TRUE(viewer.WaitForText(std::string(kPrompt) + "\n" + kPrompt)) << viewer.output();
    ASSERT_TRUE(SocketExists());
    ::kill(viewer.pid(), SIGHUP);
    EXPECT_EQ(viewer.WaitForExit(), std::optional<int>(0)) << "plain text\n" << viewer.output();
    EXPECT_EQ(viewer.output().find("WE THANK YOU"), std::string::npos) << viewer.output();
    EXPECT_TRUE(viewer.output().ends_with(std::string(kPrompt) + "\n")) << viewer.output();
    EXPECT_TRUE(Unloaded()) << "plain text";
  }
  if (!console::TmuxSession::Installed()) {
    GTEST_SKIP() << "tmux is not installed";
  }
  for (const char* term : {"TERM=tmux", "TERM=dumb"}) {
    const console::TmuxSession tmux(std::string("hang-up-") + (term + 5));
    tmux.Start("cd '" + home_.path() + "' && exec env LANG=C.UTF-8 LC_ALL= " + term +
               " RECORD_MANAGER_DIR='" + recordManagerDir_ + "' " + KESTREL_PATH);
    std::string shown;
    const auto shows = [](const std::string& text) {
      return [text](const std::string& pane) { return pane.find(text) != std::string::npos; };
    };
    ASSERT_TRUE(tmux.WaitUntil(shows("PRESS ANY KEY TO CONTINUE"), shown)) << term << shown;
    tmux.Run("send-keys Enter");
    ASSERT_TRUE(tmux.WaitUntil(shows(kPrompt), shown)) << term << shown;
    ASSERT_TRUE(SocketExists()) << term;
    tmux.Run("kill-session");
    EXPECT_TRUE(Unloaded()) << "tmux kill-session, " << term;
  }
}

TEST_F(QueryTest, OneViewerQuittingLeavesTheOtherWorking) {
  WithPrograms();
  WithData();
  std::unique_ptr<PtySession> first = Start();
  std::unique_ptr<PtySession> second = Start();
  EXPECT_EQ(Quit(*first), 0);
  EXPECT_EQ(Rows(*first, 19, 25), std::vector<std::string>(7, "")) << first->screen().Text();
  EXPECT_TRUE(SocketExists()) << "the second viewer's record manager stays";
  EXPECT_TRUE(
      Query(*second, "xyz", 11, " STOCK TICKER SYMBOL: XYZ      DATE OF FORECAST (YYMMDD): 930820"))
      << second->screen().Text();
  EXPECT_EQ(Quit(*second), 0);
  EXPECT_EQ(Rows(*second, 19, 25), std::vector<std::string>(7, "")) << second->screen().Text();
  EXPECT_TRUE(Unloaded());
}

// Whatever modes an earlier program left the terminal in, the screens are drawn as on a terminal
// in its usual state, the keypad's keys are the keys they are, and the terminal is left in its
// usual state, as far as its description has the sequences for it.
TEST_F(QueryTest, ModesLeftByAnEarlierProgram) {
  WithPrograms();
  WithData();
  struct Case {
    const char* name;
    std::string left;  // sent by the program before
    const char* term;
    bool keypadReset;  // the description can put the keypad back in its usual mode
  };
  const Case cases[] = {
      {"a scroll region", "\x1b[1;10r", "TERM=xterm", true},
      {"origin mode in a scroll region", "\x1b[4;25r\x1b[?6h", "TERM=xterm", true},
      {"insert mode", "\x1b[4h", "TERM=xterm", true},
      {"no wrap at the margin", "\x1b[?7l", "TERM=xterm", true},
      {"a hidden cursor", "\x1b[?25l", "TERM=xterm", true},
      {"the keypad in application mode", "\x1b[?1h\x1b=", "TERM=xterm", true},
      // The Linux console's description cannot set the keypad's mode: its application
      // sequences are read as the keys they stand for.
      {"the keypad in application mode, on the Linux console", "\x1b[?1h\x1b=", "TERM=linux",
       false},
      {"all of them, on tmux", "\x1b[1;10r\x1b[?6h\x1b[4h\x1b[?25l\x1b[?1h\x1b=", "TERM=tmux",
       true},
  };
  const auto start = [&](const std::string& left, const char* term) {
    console::PtyProgram program = Kestrel(home_.path(), Environment());
    program.argv = {"/bin/sh", "-c", "printf '%s' \"$1\"; exec \"$0\"", KESTREL_PATH, left};
    program.environment.emplace_back(term);
    return std::make_unique<PtySession>(program);
  };
  const auto introduction = [](const VtermScreen& s) {
    return s.Row(24).find("PRESS ANY KEY TO CONTINUE") != std::string::npos;
  };
  const auto prompted = [](const VtermScreen& s) { return s.Row(25) == kPrompt; };
  const auto report = [](const VtermScreen& s) {
    return s.Row(11).find("SYMBOL: ABC") != std::string::npos && s.Row(25) == kPrompt;
  };
  // As drawn on a terminal in its usual state.
  std::unique_ptr<PtySession> clean = start("", "TERM=xterm");
  ASSERT_TRUE(clean->WaitUntil(introduction)) << clean->screen().Text();
  const std::vector<std::string> introductionRows = Rows(*clean, 1, 25);
  clean->Type("\r");
  ASSERT_TRUE(clean->WaitUntil(prompted)) << clean->screen().Text();
  const std::vector<std::string> promptRows = Rows(*clean, 1, 25);
  clean->Type("abc\r");
  ASSERT_TRUE(clean->WaitUntil(report)) << clean->screen().Text();
  const std::vector<std::string> reportRows = Rows(*clean, 1, 25);
  EXPECT_EQ(Quit(*clean), 0);

  const std::string keypad = "0123456789*+,-./=";
  for (const Case& c : cases) {
    std::unique_ptr<PtySession> session = start(c.left, c.term);
    ASSERT_TRUE(session->WaitUntil(introduction)) << c.name << "\n" << session->screen().Text();
    EXPECT_EQ(Rows(*session, 1, 25), introductionRows) << c.name;
    for (const auto& [typed, rows] :
         {std::pair{"\r", &promptRows}, std::pair{"abc\r", &reportRows}}) {
      session->Type(typed);
      EXPECT_TRUE(session->WaitUntil([&, wanted = rows](const VtermScreen&) {
        return Rows(*session, 1, 25) == *wanted;
      })) << c.name
          << "\n"
          << session->screen().Text();
    }
    EXPECT_TRUE(session->screen().CursorVisible()) << c.name;
    session->TypeOnKeypad(keypad + "\r");
    EXPECT_TRUE(session->WaitUntil([&](const VtermScreen& s) {
      return s.Row(23) == std::string(kPrompt) + " " + keypad && prompted(s);
    })) << c.name
        << "\n"
        << session->screen().Text();
    EXPECT_EQ(Quit(*session), 0) << c.name;
    EXPECT_TRUE(session->screen().CursorVisible()) << c.name;
    if (c.keypadReset) {
      EXPECT_EQ(session->KeypadBytes("1"), "1") << c.name;
    }
    // The program that writes next finds the whole screen scrolling, and its long lines wrap.
    std::string after;
    for (int line = 1; line <= 30; ++line) {
      after += "after " + std::to_string(line) + "\r\n";
    }
    session->WriteAsAnotherProgram(after + std::string(90, 'w'));
    EXPECT_TRUE(session->WaitUntil([](const VtermScreen& s) {
      return s.Row(23) == "after 30" && s.Row(24) == std::string(80, 'w') &&
             s.Row(25) == std::string(10, 'w');
    })) << c.name
        << "\n"
        << session->screen().Text();
  }
}

// The plain dialogue on a terminal that cannot show the screen reads and shows the characters
// of the locale's set, as the screen does: a typed letter with an accent is one character.
TEST_F(QueryTest, ThePlainDialogueOnATerminalReadsCharacters) {
  WithPrograms();
  WithData();
  std::vector<std::string> environment = Environment();
  environment.emplace_back("TERM=dumb");
  PtySession session(Kestrel(home_.path(), environment));
  ASSERT_TRUE(session.started()) << session.error();
  ASSERT_TRUE(session.WaitForText("PRESS ANY KEY TO CONTINUE")) << session.screen().Text();
  session.Type("\r");
  ASSERT_TRUE(session.WaitForText(kPrompt)) << session.screen().Text();
  // A-umlaut, then C cedilla, code page 437's first character past ASCII (80h): each typed,
  // echoed and shown upper-cased as one character.
  const std::pair<const char*, const char*> typedAndShown[] = {{"\u00e4bc", "\u00c4BC"},
                                                               {"\u00c7de", "\u00c7DE"}};
  for (const auto& [typed, shown] : typedAndShown) {
    session.Type(std::string(typed) + "\r");
    EXPECT_TRUE(session.WaitForText(std::string(kPrompt) + " " + typed)) << session.screen().Text();
    EXPECT_TRUE(session.WaitForText(std::string(" SYMBOL: ") + shown +
                                    " is NOT FOUND in this OTC data base."))
        << session.screen().Text();
  }
  // Backspace takes back the whole character.
  session.Type(
      "\xc3\xa4\x7f"
      "abc\r");
  EXPECT_TRUE(
      session.WaitForText(" STOCK TICKER SYMBOL: ABC      DATE OF FORECAST (YYMMDD): 930827"))
      << session.screen().Text();
  EXPECT_EQ(Quit(session), 0);
}

}  // namespace
