// The terminal console in a pseudo-terminal, driven through a small program that draws on
// command (testing/terminal_probe.cpp). What the terminal must show at each key wait is the
// screen model after the same commands, run here on a model console.
#include "console/terminal_console.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "console/testing/probe_commands.h"
#include "console/testing/pty_session.h"
#include "console/testing/scripted_keys.h"

namespace console {
namespace {

// The screen the probe's console holds at each of its key waits when `typed` comes in, one
// text a wait: the same commands run on a screen model, a child program doing nothing.
std::vector<ScreenModel> ModelsAtWaits(const std::vector<std::string>& typed) {
  std::vector<std::vector<Key>> bursts;
  for (const std::string& text : typed) {
    bursts.push_back(KeysOf(text));
  }
  ModelOutput output;
  ScriptedKeys keys(bursts);
  Console console(output, keys);
  std::vector<ScreenModel> models;
  RunProbe(console,
           {[&] { models.push_back(output.screen()); }, [](const std::string&) { return 0; }});
  return models;
}

std::string Mismatch(const VtermScreen& terminal, const ScreenModel& model) {
  std::ostringstream text;
  for (int row = 1; row <= kScreenRows; ++row) {
    if (terminal.Row(row, kScreenColumns) != ModelRowAsShown(model, row)) {
      text << "row " << row << ": shown \"" << terminal.Row(row, kScreenColumns) << "\", model \""
           << ModelRowAsShown(model, row) << "\"\n";
    }
  }
  if (terminal.CursorRow() != model.cursorRow || terminal.CursorColumn() != model.cursorColumn) {
    text << "cursor shown at " << terminal.CursorRow() << "," << terminal.CursorColumn()
         << ", model at " << model.cursorRow << "," << model.cursorColumn << "\n";
  }
  return text.str();
}

class ProbeTest : public ::testing::Test {
 protected:
  void Start(int columns = 80, int rows = 25, std::vector<std::string> environment = {},
             bool asJob = false) {
    environment.insert(environment.begin(), {"LANG=C.UTF-8", "LC_ALL=", "LC_CTYPE="});
    session_ = std::make_unique<PtySession>(
        PtyProgram{{PROBE_PATH}, environment, ::testing::TempDir(), columns, rows, asJob});
    ASSERT_TRUE(session_->started()) << session_->error();
  }

  // Waits until the terminal shows `model`.
  void ExpectShowsModel(const ScreenModel& model, const std::string& what) {
    std::string mismatch;
    const bool shown = session_->WaitUntil([&](const VtermScreen& terminal) {
      mismatch = Mismatch(terminal, model);
      return mismatch.empty();
    });
    EXPECT_TRUE(shown) << what << "\n" << mismatch << session_->screen().Text();
  }

  std::unique_ptr<PtySession> session_;
};

TEST_F(ProbeTest, TheTerminalShowsTheModelAfterEveryKindOfChange) {
  const std::vector<std::string> commands = {"report",   "scroll 1", "blank", "wrap",
                                             "scroll 2", "report",   "xyz",   "scroll 30"};
  std::vector<std::string> typed;
  for (const std::string& command : commands) {
    typed.push_back(command + "\r");
  }
  const std::vector<ScreenModel> models = ModelsAtWaits(typed);
  ASSERT_EQ(models.size(), commands.size() + 1);
  for (const auto& [columns, rows] : {std::pair{80, 25}, std::pair{120, 40}}) {
    Start(columns, rows);
    ExpectShowsModel(models[0], "first paint");
    for (std::size_t i = 0; i < commands.size(); ++i) {
      session_->Type(typed[i]);
      ExpectShowsModel(models[i + 1], commands[i]);
    }
    // Typed characters and Backspace, drawn while the line is read.
    session_->Type("ab\x7f");
    EXPECT_TRUE(session_->WaitUntil([](const VtermScreen& t) {
      return t.Row(25) == "> a" && t.CursorColumn() == 4;
    })) << session_->screen().Text();
    session_->Type("\x7fquit\r");
    const std::optional<int> status = session_->WaitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(ExitCodeOf(*status), 0);
    // The last screen stays, the cursor below its last line.
    EXPECT_EQ(session_->Row(24), "bye");
    EXPECT_EQ(session_->screen().CursorRow(), 25);
    EXPECT_EQ(session_->screen().CursorColumn(), 1);
    EXPECT_FALSE(session_->screen().OnAlternateScreen());
    EXPECT_TRUE(SameModes(session_->Modes(), session_->initialModes()))
        << DescribeModes(session_->Modes());
  }
}

TEST_F(ProbeTest, EveryWayOutRestoresTheTerminal) {
  struct Case {
    const char* name;
    const char* typed;  // nullptr: send `signal` instead
    int signal;
    int exitCode;  // -1: ended by the signal
    const char* lastRow;
  };
  const Case cases[] = {
      {"quit", "quit\r", 0, 0, "bye"},
      {"break key", "\x03", 0, 255, "> ^C"},
      {"I/O failure", "fail\r", 0, 160, "Runtime error 160: console output failed: probe"},
      {"SIGTERM", nullptr, SIGTERM, -1, nullptr},
      {"SIGHUP ends the input", nullptr, SIGHUP, 0, nullptr},
      {"SIGQUIT", nullptr, SIGQUIT, -1, nullptr},
      {"SIGINT from outside is the break", nullptr, SIGINT, 255, "> ^C"},
      {"crash", "crash\r", 0, -1, nullptr},
  };
  for (const Case& c : cases) {
    Start();
    ASSERT_TRUE(session_->WaitForText(">", 1)) << c.name;
    EXPECT_FALSE(SameModes(session_->Modes(), session_->initialModes()))
        << c.name << ": raw mode while the program runs";
    if (c.typed != nullptr) {
      session_->Type(c.typed);
    } else {
      session_->Signal(c.signal);
    }
    const std::optional<int> status = session_->WaitForExit();
    ASSERT_TRUE(status.has_value()) << c.name;
    if (c.exitCode >= 0) {
      EXPECT_EQ(ExitCodeOf(*status), c.exitCode) << c.name;
    } else {
      EXPECT_EQ(SignalOf(*status), c.signal != 0 ? c.signal : SIGSEGV) << c.name;
    }
    EXPECT_TRUE(SameModes(session_->Modes(), session_->initialModes()))
        << c.name << ": " << DescribeModes(session_->Modes()) << " instead of "
        << DescribeModes(session_->initialModes());
    if (c.lastRow != nullptr) {
      EXPECT_TRUE(session_->WaitForText(c.lastRow, 0, std::chrono::milliseconds(500)))
          << c.name << "\n"
          << session_->screen().Text();
    }
  }
}

TEST_F(ProbeTest, AStalledTerminalDoesNotHoldTheEnd) {
  struct Case {
    const char* name;
    const char* typed;  // nullptr: send `signal` instead
    int signal;
    int exitCode;  // -1: ended by the signal
  };
  const Case cases[] = {
      {"SIGTERM", nullptr, SIGTERM, -1},
      {"SIGQUIT", nullptr, SIGQUIT, -1},
      {"SIGINT", nullptr, SIGINT, 255},
      {"break key", "\x03", 0, 255},
  };
  for (const Case& c : cases) {
    Start();
    ASSERT_TRUE(session_->WaitForText(">", 1)) << c.name;
    session_->Type("report\r");
    ASSERT_TRUE(session_->WaitForText("row 24", 24)) << c.name;
    // The terminal stops reading; every change of the window between too small and large
    // enough repaints, until a write waits for the terminal.
    session_->PauseReading(true);
    for (int i = 0; i < 400 && !session_->OutputBlocked(); ++i) {
      session_->Resize(i % 2 == 0 ? 60 : 80, i % 2 == 0 ? 20 : 25);
      session_->Settle(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(session_->OutputBlocked()) << c.name << ": the terminal never filled";
    // The program is in a write: a last change to each kind of paint.
    session_->Resize(60, 20);
    session_->Settle(std::chrono::milliseconds(50));
    session_->Resize(81, 25);
    session_->Settle(std::chrono::milliseconds(100));
    if (c.typed != nullptr) {
      session_->Type(c.typed);
    } else {
      session_->Signal(c.signal);
    }
    const std::optional<int> status = session_->WaitForExit(std::chrono::seconds(3));
    ASSERT_TRUE(status.has_value()) << c.name << ": still running with the terminal stalled";
    if (c.exitCode >= 0) {
      EXPECT_EQ(ExitCodeOf(*status), c.exitCode) << c.name;
    } else {
      EXPECT_EQ(SignalOf(*status), c.signal) << c.name;
    }
    EXPECT_TRUE(SameModes(session_->Modes(), session_->initialModes()))
        << c.name << ": " << DescribeModes(session_->Modes());
    // What the program left in the terminal's queue is whole: the text of the program that
    // writes next (the shell) comes out as written once the terminal drains.
    session_->PauseReading(false);
    session_->WriteAsAnotherProgram("after the program\n");
    EXPECT_TRUE(session_->WaitForText("after the program")) << c.name << "\n"
                                                            << session_->screen().Text();
    EXPECT_EQ(session_->screen().Text().find('['), std::string::npos)
        << c.name << ": stray sequence text\n"
        << session_->screen().Text();
  }
}

TEST_F(ProbeTest, SuspendedWithTheTerminalAsFoundThenPaintedAgain) {
  const std::vector<ScreenModel> models = ModelsAtWaits({"report\r", "abc\r"});
  ASSERT_EQ(models.size(), 3u);
  struct Case {
    const char* name;
    const char* typed;  // nullptr: send SIGTSTP
  };
  for (const Case& c : {Case{"Ctrl-Z", "\x1a"}, Case{"SIGTSTP", nullptr}}) {
    Start(80, 25, {}, true);
    ExpectShowsModel(models[0], c.name);
    session_->Type("report\r");
    ExpectShowsModel(models[1], c.name);
    session_->Type("ab");
    ASSERT_TRUE(session_->WaitForText("> ab", 25)) << c.name;
    if (c.typed != nullptr) {
      session_->Type(c.typed);
    } else {
      session_->Signal(SIGTSTP);
    }
    ASSERT_TRUE(session_->WaitUntil([&](const VtermScreen&) { return session_->Stopped(); },
                                    std::chrono::seconds(3)))
        << c.name << ": not stopped";
    EXPECT_TRUE(SameModes(session_->Modes(), session_->initialModes()))
        << c.name << ": " << DescribeModes(session_->Modes());
    // The shell has the terminal meanwhile and writes on it.
    session_->WriteAsAnotherProgram("\x1b[H\x1b[2J$ fg\n");
    session_->Signal(SIGCONT);
    // Raw again, the whole screen painted again, the line being typed as it was.
    session_->Type("c\r");
    ExpectShowsModel(models[2], c.name);
    EXPECT_FALSE(SameModes(session_->Modes(), session_->initialModes())) << c.name;
    session_->Type("quit\r");
    const std::optional<int> status = session_->WaitForExit();
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_EQ(ExitCodeOf(*status), 0) << c.name;
  }
}

TEST_F(ProbeTest, AProgramThatLeavesTheTerminalRawIsCaught) {
  PtySession session({{"/bin/sh", "-c", "stty raw -echo"}, {}, {}, 80, 25});
  ASSERT_TRUE(session.started()) << session.error();
  ASSERT_TRUE(session.WaitForExit().has_value());
  EXPECT_FALSE(SameModes(session.Modes(), session.initialModes()));
}

TEST_F(ProbeTest, AChildGetsTheTerminalAsFoundThenTheScreenComesBack) {
  const std::string child = "child grep SigIgn /proc/self/status; read x\r";
  const std::vector<ScreenModel> models = ModelsAtWaits({"report\r", child, "quit\r"});
  ASSERT_EQ(models.size(), 3u);
  Start();
  ExpectShowsModel(models[0], "first paint");
  session_->Type("report\r");
  ExpectShowsModel(models[1], "report");
  session_->Type(child);
  ASSERT_TRUE(session_->WaitForText("SigIgn:")) << session_->screen().Text();
  EXPECT_TRUE(SameModes(session_->Modes(), session_->initialModes()))
      << DescribeModes(session_->Modes());
  // SIGPIPE, which the program ignores, is not ignored in the child.
  const std::string text = session_->screen().Text();
  const unsigned long long ignored =
      std::strtoull(text.c_str() + text.find("SigIgn:") + 7, nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << text;
  // The child reads a line in the terminal's own mode, echoed by the terminal.
  session_->Type("typed for the child\r");
  ExpectShowsModel(models[2], "after the child");
  EXPECT_NE(session_->screen().Text().find("child status 0"), std::string::npos);
  EXPECT_EQ(session_->screen().Text().find("typed for the child"), std::string::npos);
  EXPECT_FALSE(SameModes(session_->Modes(), session_->initialModes()));
  session_->Type("quit\r");
  EXPECT_TRUE(session_->WaitForExit().has_value());
}

TEST_F(ProbeTest, AsciiLooksAlikesOutsideAUtf8Locale) {
  for (const char* locale : {"LANG=C", "LANG=xx_XX.ISO-8859-1"}) {
    Start(80, 25, {locale});
    ASSERT_TRUE(session_->WaitForText(">", 1));
    session_->Type("report\r");
    EXPECT_TRUE(session_->WaitForText(" +== row 1 cafe | ##", 1)) << session_->screen().Text();
    session_->Type("quit\r");
    EXPECT_TRUE(session_->WaitForExit().has_value());
  }
  Start(80, 25, {"LANG=xx_XX.UTF-8"});  // not installed: judged by its name
  ASSERT_TRUE(session_->WaitForText(">", 1));
  session_->Type("report\r");
  EXPECT_TRUE(session_->WaitForText(" \u2554\u2550\u2550 row 1 caf\u00e9", 1))
      << session_->screen().Text();
}

TEST_F(ProbeTest, KeyWaitLeavesTheKeyPending) {
  const std::vector<ScreenModel> models = ModelsAtWaits({"wait\r", "q", "uit\r"});
  ASSERT_GE(models.size(), 2u);
  Start();
  ExpectShowsModel(models[0], "first paint");
  session_->Type("wait\r");
  ExpectShowsModel(models[1], "waiting");
  session_->Type("q");
  ASSERT_TRUE(session_->WaitForText("pending")) << session_->screen().Text();
  session_->Type("uit\r");
  const std::optional<int> status = session_->WaitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(ExitCodeOf(*status), 0) << "the pending q began the next line";
}

}  // namespace
}  // namespace console
