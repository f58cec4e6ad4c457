// The terminal console in a pseudo-terminal, driven through a small program that draws on
// command (console/testing/terminal_probe.cpp). What the terminal must show at each key wait is the
// screen model after the same commands, run here on a model console.
#include "console/terminal/terminal_console.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "console/testing/probe_commands.h"
#include "console/testing/pty_session.h"
#include "console/testing/scripted_keys.h"
#include "console/testing/tmux_session.h"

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
             bool asJob = false, std::vector<int> ignoredSignals = {}) {
    environment.insert(environment.begin(), {"LANG=C.UTF-8", "LC_ALL=", "LC_CTYPE="});
    session_ = std::make_unique<PtySession>(PtyProgram{{PROBE_PATH},
                                                       environment,
                                                       ::testing::TempDir(),
                                                       columns,
                                                       rows,
                                                       asJob,
                                                       std::move(ignoredSignals)});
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

// Scrolled screens pushed rows into the terminal's scrollback, which a taller window brings
// back: every change of size shows the screen whole again, the rest of the window blank.
TEST_F(ProbeTest, EveryResizeShowsTheWholeScreen) {
  const std::vector<std::string> typed = {"report\r", "scroll 3\r", "report\r", "scroll 5\r"};
  const std::vector<ScreenModel> models = ModelsAtWaits(typed);
  ASSERT_EQ(models.size(), typed.size() + 1);
  Start();
  for (std::size_t i = 0; i < typed.size(); ++i) {
    session_->Type(typed[i]);
    ExpectShowsModel(models[i + 1], typed[i]);
    for (const auto& [columns, rows] :
         {std::pair{100, 32}, std::pair{80, 25}, std::pair{81, 40}, std::pair{120, 26}}) {
      session_->Resize(columns, rows);
      const std::string size = std::to_string(columns) + "x" + std::to_string(rows);
      ExpectShowsModel(models[i + 1], typed[i] + " at " + size);
      for (int row = kScreenRows + 1; row <= rows; ++row) {
        EXPECT_EQ(session_->Row(row), "") << size << ", row " << row;
      }
    }
  }
}

// A program that reads the terminal from the background, where SIGTTIN cannot stop it, is
// refused (EIO): its input has ended, and it leaves by its quit path with the terminal as found.
TEST_F(ProbeTest, AReadRefusedInTheBackgroundEndsTheInput) {
  Start(80, 25, {}, true, {SIGTTIN, SIGTTOU});
  ASSERT_TRUE(session_->WaitForText(">", 1));
  ASSERT_TRUE(session_->PutInBackground());
  session_->Type("x");
  const std::optional<int> status = session_->WaitForExit();
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(ExitCodeOf(*status), 0) << session_->screen().Text();
  EXPECT_TRUE(SameModes(session_->Modes(), session_->initialModes()))
      << DescribeModes(session_->Modes());
}

// Dragging a window's edge sends a storm of SIGWINCH while the screen is painted again and again,
// and a write that a signal interrupts is taken up again: every paint arrives whole and the
// program goes on.
TEST_F(ProbeTest, WritesInterruptedBySignalsAllArrive) {
  std::vector<std::string> typed;
  for (int i = 0; i < 100; ++i) {
    typed.push_back(i % 2 == 0 ? "report\r" : "scroll 30\r");
  }
  const std::vector<ScreenModel> models = ModelsAtWaits(typed);
  ASSERT_EQ(models.size(), typed.size() + 1);
  Start();
  ExpectShowsModel(models[0], "first paint");
  std::atomic<bool> storming = true;
  const pid_t pid = session_->pid();
  std::thread storm([&] {
    while (storming) {
      kill(pid, SIGWINCH);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  for (std::size_t i = 0; i < typed.size() && !HasFailure(); ++i) {
    session_->Resize(i % 2 == 0 ? 100 : 80, i % 2 == 0 ? 30 : 25);
    session_->Type(typed[i]);
    ExpectShowsModel(models[i + 1], typed[i] + " in the storm");
  }
  storming = false;
  storm.join();
  session_->Type("quit\r");
  const std::optional<int> status = session_->WaitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(ExitCodeOf(*status), 0) << session_->screen().Text();
}

// What is sent follows the terminal's description: no scrolling by a count where the entry has
// none; no escape sequence at all, but the plain dialogue and a notice, where the cursor cannot
// be placed.
TEST_F(ProbeTest, TheTerminalsDescriptionDecidesWhatIsSent) {
  struct Case {
    const char* term;  // "TERM" alone: not set
    bool scrollsByCount;
    const char* notice;  // nullptr: the screen is painted
  };
  const Case cases[] = {
      {"TERM=xterm", true, nullptr},
      {"TERM=xterm-256color", true, nullptr},
      {"TERM=screen", true, nullptr},
      {"TERM=tmux", true, nullptr},
      {"TERM=vt100", false, nullptr},
      {"TERM=linux", false, nullptr},
      {"TERM=dumb", false, "TERM=dumb: cannot place the cursor"},
      {"TERM", false, "TERM is not set"},
      {"TERM=no-such-terminal", false, "TERM=no-such-terminal: no terminfo entry"},
      // Shown as text: the terminal would act on it.
      {"TERM=\x1b[2J\x1b]0;x\x07\\", false, "TERM=\\x1b[2J\\x1b]0;x\\x07\\\\: no terminfo entry"},
  };
  const std::vector<std::string> typed = {"report\r", "scroll 3\r"};
  const std::vector<ScreenModel> models = ModelsAtWaits(typed);
  ASSERT_EQ(models.size(), typed.size() + 1);
  const std::regex scrollByCount("\x1b\\[[0-9]+S");
  for (const Case& c : cases) {
    Start(80, 25, {c.term});
    if (c.notice == nullptr) {
      for (std::size_t i = 0; i < typed.size(); ++i) {
        session_->Type(typed[i]);
        ExpectShowsModel(models[i + 1], std::string(c.term) + ": " + typed[i]);
      }
      EXPECT_EQ(std::regex_search(session_->output(), scrollByCount), c.scrollsByCount) << c.term;
      EXPECT_EQ(session_->output().find("$<"), std::string::npos) << c.term << ": padding sent";
    } else {
      const std::string notice = std::string(c.notice) + "; the dialogue runs as plain text.";
      EXPECT_TRUE(session_->WaitForText(notice, 1)) << c.term << "\n" << session_->screen().Text();
      EXPECT_TRUE(session_->WaitForText(">", 2)) << c.term;
      EXPECT_FALSE(SameModes(session_->Modes(), session_->initialModes())) << c.term;
      // Typed once, shown once, and rubbed out by Backspace.
      session_->Type("ab\x7f");
      EXPECT_TRUE(session_->WaitUntil([](const VtermScreen& t) {
        return t.Row(2) == "> a" && t.CursorColumn() == 4;
      })) << c.term
          << "\n"
          << session_->screen().Text();
      session_->Type("\x7freport\r");
      EXPECT_TRUE(session_->WaitForText("row 24")) << c.term << "\n" << session_->screen().Text();
      EXPECT_EQ(session_->output().find('\x1b'), std::string::npos) << c.term;
    }
    session_->Type("quit\r");
    const std::optional<int> status = session_->WaitForExit();
    ASSERT_TRUE(status.has_value()) << c.term;
    EXPECT_EQ(ExitCodeOf(*status), 0) << c.term;
    EXPECT_TRUE(SameModes(session_->Modes(), session_->initialModes()))
        << c.term << ": " << DescribeModes(session_->Modes());
  }
  // The plain dialogue leaves the terminal as found on the other ways out too.
  for (const int signal : {SIGTERM, SIGHUP}) {
    Start(80, 25, {"TERM=dumb"});
    ASSERT_TRUE(session_->WaitForText(">", 2));
    session_->Signal(signal);
    ASSERT_TRUE(session_->WaitForExit().has_value());
    EXPECT_TRUE(SameModes(session_->Modes(), session_->initialModes()))
        << signal << ": " << DescribeModes(session_->Modes());
  }
}

// Waits until the pane shows `model` on its top 80x25 and nothing below, its cursor where the
// model's is.
bool WaitForModel(const TmuxSession& tmux, const ScreenModel& model, int rows, std::string& shown) {
  std::string want;
  for (int row = 1; row <= rows; ++row) {
    want += (row <= kScreenRows ? ModelRowAsShown(model, row) : "") + "\n";
  }
  want += std::to_string(model.cursorColumn - 1) + " " + std::to_string(model.cursorRow - 1);
  return tmux.WaitUntil(
      [&](const std::string& pane) {
        shown = pane + tmux.Run("display-message -p '#{cursor_x} #{cursor_y}'");
        shown.erase(shown.find_last_not_of('\n') + 1);
        return shown == want;
      },
      shown);
}

// tmux, as a second real terminal: its scrollback comes back into a taller window.
TEST(TmuxTest, EveryResizeShowsTheWholeScreen) {
  if (!TmuxSession::Installed()) {
    GTEST_SKIP() << "tmux is not installed";
  }
  const std::vector<std::string> typed = {"report", "scroll 3", "report", "scroll 5"};
  std::vector<std::string> lines;
  for (const std::string& text : typed) {
    lines.push_back(text + "\r");
  }
  const std::vector<ScreenModel> models = ModelsAtWaits(lines);
  ASSERT_EQ(models.size(), typed.size() + 1);
  for (const char* term : {"tmux", "screen"}) {
    const TmuxSession tmux(term);
    tmux.Start(std::string("LANG=C.UTF-8 LC_ALL= TERM=") + term + " " + PROBE_PATH);
    std::string shown;
    ASSERT_TRUE(WaitForModel(tmux, models[0], 25, shown)) << term << "\n" << shown;
    for (std::size_t i = 0; i < typed.size(); ++i) {
      tmux.Run("send-keys '" + typed[i] + "' Enter");
      EXPECT_TRUE(WaitForModel(tmux, models[i + 1], 25, shown)) << term << "\n" << shown;
      for (const auto& [columns, rows] : {std::pair{100, 32}, std::pair{80, 25}}) {
        tmux.Run("resize-window -x " + std::to_string(columns) + " -y " + std::to_string(rows));
        EXPECT_TRUE(WaitForModel(tmux, models[i + 1], rows, shown))
            << term << ": " << typed[i] << " at " << columns << "x" << rows << "\n"
            << shown;
      }
    }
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
      {"break key in the kitty keyboard protocol's form", "\x1b[99;5u", 0, 255},
  };
  for (const Case& c : cases) {
    Start();
    ASSERT_TRUE(session_->WaitForText(">", 1)) << c.name;
    session_->Type("report\r");
    ASSERT_TRUE(session_->WaitForText("row 24", 24)) << c.name;
    // The terminal stops reading; every change of the window between too small and large
    // enough repaints, until a write waits for the terminal.
    // Full means full for a while: the pty moves bytes on towards the master in the background,
    // so a moment without room can pass.
    session_->PauseReading(true);
    const auto full = [&] {
      if (!session_->OutputBlocked()) {
        return false;
      }
      session_->Settle(std::chrono::milliseconds(20));
      return session_->OutputBlocked();
    };
    bool filled = false;
    for (int i = 0; i < 400 && !(filled = full()); ++i) {
      session_->Resize(i % 2 == 0 ? 60 : 80, i % 2 == 0 ? 20 : 25);
      session_->Settle(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(filled) << c.name << ": the terminal never filled";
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

// The plain dialogue on a terminal that cannot show the screen stops too, on the terminal's own
// suspend key and on SIGTSTP, with the terminal as found, and takes it back once continued,
// showing the line being typed again below what the shell wrote.
TEST_F(ProbeTest, ThePlainDialogueOnATerminalSuspendsToo) {
  for (const char* typed : {"\x1a", static_cast<const char*>(nullptr)}) {
    const std::string name = typed != nullptr ? "Ctrl-Z" : "SIGTSTP";
    Start(80, 25, {"TERM=dumb"}, true);
    ASSERT_TRUE(session_->WaitForText(">", 2)) << name;
    session_->Type("ab");
    ASSERT_TRUE(session_->WaitForText("> ab", 2)) << name;
    if (typed != nullptr) {
      session_->Type(typed);
    } else {
      session_->Signal(SIGTSTP);
    }
    ASSERT_TRUE(session_->WaitUntil([&](const VtermScreen&) { return session_->Stopped(); },
                                    std::chrono::seconds(3)))
        << name << ": not stopped";
    EXPECT_TRUE(SameModes(session_->Modes(), session_->initialModes()))
        << name << ": " << DescribeModes(session_->Modes());
    session_->WriteAsAnotherProgram("\r\n[1]+  Stopped\r\n$ fg\r\n");
    session_->Signal(SIGCONT);
    EXPECT_TRUE(session_->WaitUntil([&](const VtermScreen&) {
      return !SameModes(session_->Modes(), session_->initialModes());
    })) << name
        << ": not raw again";
    EXPECT_TRUE(session_->WaitUntil([](const VtermScreen& t) {
      return t.Row(t.CursorRow() - 1) == "$ fg" && t.Row(t.CursorRow()) == "> ab" &&
             t.CursorColumn() == 5;
    })) << name
        << "\n"
        << session_->screen().Text();
    session_->Type("\x7f\x7fquit\r");
    const std::optional<int> status = session_->WaitForExit();
    ASSERT_TRUE(status.has_value()) << name;
    EXPECT_EQ(ExitCodeOf(*status), 0) << name;
    EXPECT_TRUE(SameModes(session_->Modes(), session_->initialModes()))
        << name << ": " << DescribeModes(session_->Modes());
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
    // The shell has the terminal meanwhile and writes on it, and a program it ran there left a
    // scroll region and insert mode.
    session_->WriteAsAnotherProgram("\x1b[H\x1b[2J$ fg\n\x1b[1;10r\x1b[4h");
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
  // What was drawn before the child ran (the probe's echo of the command in hexadecimal) is on
  // the terminal while it runs.
  EXPECT_NE(session_->screen().Text().find("63 68 69 6C 64 20"), std::string::npos)
      << session_->screen().Text();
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

TEST_F(ProbeTest, TheLocalesCharacterSetBothWays) {
  // What the terminal gets for a row of the report, and the line read when x, e acute and y
  // are typed (shown in hex by the probe). The program only asks the locale which set it has:
  // its own stays "C", installed locale or not.
  struct Case {
    const char* locale;
    std::string reportRow;
    std::string typed;
    const char* lineRead;
  };
  const Case cases[] = {
      {"LANG=C", "+== row 1 cafe | ##", "x\xe9y\r", "78 79"},
      // Not installed: judged by the name.
      {"LANG=xx_XX.ISO-8859-1", "+== row 1 caf\xe9 | ##", "x\xe9y\r", "78 82 79"},
      {"LANG=xx_XX.UTF-8", "\u2554\u2550\u2550 row 1 caf\u00e9 \u2502 \u2588\u2588", "x\xc3\xa9y\r",
       "78 82 79"},
      {"LANG=C.UTF-8", "\u2554\u2550\u2550 row 1 caf\u00e9 \u2502 \u2588\u2588", "x\xc3\xa9y\r",
       "78 82 79"},
  };
  for (const Case& c : cases) {
    Start(80, 25, {c.locale});
    ASSERT_TRUE(session_->WaitForText(">", 1)) << c.locale;
    session_->Type("report\r");
    EXPECT_TRUE(session_->WaitUntil([&](const VtermScreen&) {
      return session_->output().find(c.reportRow) != std::string::npos;
    })) << c.locale;
    session_->Type(c.typed);
    EXPECT_TRUE(session_->WaitForText(c.lineRead)) << c.locale << "\n" << session_->screen().Text();
    session_->Type("locale\r");
    EXPECT_TRUE(session_->WaitUntil([](const VtermScreen& s) {
      for (int row = 1; row <= kScreenRows; ++row) {
        if (s.Row(row) == "locale C") {
          return true;
        }
      }
      return false;
    })) << c.locale
        << "\n"
        << session_->screen().Text();
    session_->Type("quit\r");
    EXPECT_TRUE(session_->WaitForExit().has_value());
  }
}

TEST_F(ProbeTest, AltKeysAndReportsLeaveTheLineAsItIs) {
  Start();
  ASSERT_TRUE(session_->WaitForText(">", 1));
  session_->Type("ab");
  ASSERT_TRUE(session_->WaitForText("> ab", 1));
  // Alt-Backspace, Alt-Enter, an old mouse report, an operating system command's answer.
  session_->Type("\x1b\x7f");
  session_->Type("\x1b\r");
  session_->Type("\x1b[M !!");
  session_->Type("\x1b]11;rgb:0000/0000/0000\x07");
  session_->Type("c\r");
  EXPECT_TRUE(session_->WaitForText("61 62 63", 2)) << session_->screen().Text();
  session_->Type("quit\r");
  EXPECT_TRUE(session_->WaitForExit().has_value());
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
