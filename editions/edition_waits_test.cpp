// Every wait lets the user out: kestrel waiting for a record manager that has stopped answering
// (the real daemon, stopped with SIGSTOP) or for a loader that takes its time, on a terminal and
// on pipes, in a directory laid out as a user's with the real Btrieve and Butil.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "console/testing/pty_session.h"
#include "console/testing/tmux_session.h"
#include "editions/testing/kestrel_on_a_terminal.h"
#include "editions/testing/kestrel_on_pipes.h"
#include "editions/testing/process_waits.h"
#include "recordmanager/client/client.h"
#include "recordmanager/testing/test_daemon.h"
#include "viewer/product_settings.h"

namespace {

using console::PtySession;
using editions::testing::kPrompt;
using editions::testing::PipedViewer;
using editions::testing::WaitFor;
using editions::testing::WaitsForASocket;
using namespace std::chrono_literals;
namespace rmt = recordmanager::testing;
using Clock = std::chrono::steady_clock;

// An ending signal or the break ends the program within this, whatever it waits on.
constexpr auto kAtOnce = 1s;

const std::string kReport = " STOCK TICKER SYMBOL: ABC      DATE OF FORECAST (YYMMDD): 930827";

class WaitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(::symlink(BUTIL_PATH, home_.File("Butil").c_str()), 0);
    rmt::MakeForecastFile(home_.File("#DSK_BTR.ROT"), {rmt::MakeRecord("ABC   930827", '5'),
                                                       rmt::MakeRecord("XYZ   930820", '5')});
  }
  void TearDown() override {
    if (stopped_ > 0) {
      ::kill(stopped_, SIGKILL);  // a stopped daemon would never see the SIGTERM below
      rmt::WaitUntilEnded(stopped_);
    }
    rmt::KillProgramDaemon(recordManager_.path());
  }

  void UseTheRealLoader() { ASSERT_EQ(::symlink(BTRIEVE_PATH, home_.File("Btrieve").c_str()), 0); }
  // A loader that takes half a minute, and writes its process number in loader.pid first.
  void UseASlowLoader() {
    std::ofstream(home_.File("Btrieve")) << "#!/bin/sh\necho $$ > loader.pid\nexec sleep 30\n";
    ASSERT_EQ(::chmod(home_.File("Btrieve").c_str(), 0755), 0);
  }
  pid_t LoaderPid() const {
    std::ifstream in(home_.File("loader.pid"));
    pid_t pid = 0;
    return in >> pid ? pid : 0;
  }

  // Stops the daemon that serves the directory, all its threads.
  void StopTheDaemon() {
    const pid_t daemon = rmt::DaemonPid(recordManager_.path());
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    stopped_ = daemon;
    ASSERT_TRUE(WaitFor([&] { return rmt::AllThreadsStopped(daemon); }));
  }
  // kestrel on a terminal of `term`, with ABC's report shown: the daemon serves it.
  std::unique_ptr<PtySession> StartOnATerminal(const std::string& term) const {
    auto session = std::make_unique<PtySession>(editions::testing::Kestrel(home_.path(), {term}));
    EXPECT_TRUE(session->WaitForText("PRESS ANY KEY TO CONTINUE")) << session->screen().Text();
    session->Type("\r");
    EXPECT_TRUE(session->WaitForText(kPrompt)) << session->screen().Text();
    session->Type("abc\r");
    EXPECT_TRUE(session->WaitForText(kReport)) << session->screen().Text();
    return session;
  }
  void ContinueTheDaemon() {
    ASSERT_EQ(::kill(stopped_, SIGCONT), 0);
    stopped_ = 0;
  }

  rmt::TemporaryDirectory home_;
  rmt::RecordManagerDirectory recordManager_;  // kestrel and the programs inherit it
  pid_t stopped_ = 0;
};

// How a terminal test ends the program, and how the program must have ended.
struct Ending {
  const char* what;
  std::function<void(PtySession&)> act;
  int exitCode;  // -1: ended by `signal`
  int signal;
};

const Ending kEndings[] = {
    {"the break key", [](PtySession& s) { s.Type("\x03"); }, 255, 0},
    {"SIGINT", [](PtySession& s) { s.Signal(SIGINT); }, 255, 0},
    {"SIGTERM", [](PtySession& s) { s.Signal(SIGTERM); }, -1, SIGTERM},
    {"SIGQUIT", [](PtySession& s) { s.Signal(SIGQUIT); }, -1, SIGQUIT},
    // The quit path, its waits cut short.
    {"SIGHUP", [](PtySession& s) { s.Signal(SIGHUP); }, 0, 0},
};

// Ends the program as `ending` says and checks that it ended so within kAtOnce, the terminal
// as it was found.
void ExpectEndedAtOnce(PtySession& session, const Ending& ending) {
  const auto started = Clock::now();
  ending.act(session);
  const std::optional<int> status = session.WaitForExit(5s);
  ASSERT_TRUE(status.has_value()) << ending.what << ": still running after 5 s";
  EXPECT_LT(Clock::now() - started, kAtOnce) << ending.what;
  if (ending.exitCode >= 0) {
    EXPECT_EQ(console::ExitCodeOf(*status), ending.exitCode) << ending.what;
  } else {
    EXPECT_EQ(console::SignalOf(*status), ending.signal) << ending.what;
  }
  EXPECT_TRUE(console::SameModes(session.Modes(), session.initialModes()))
      << ending.what << ": " << console::DescribeModes(session.Modes());
}

// A lookup that the stopped daemon never answers, and the prompt of a viewer whose daemon has
// stopped: every ending comes at once, the break after the call it interrupted has given up. On
// the screen, and in a lookup in the plain dialogue.
TEST_F(WaitsTest, OnATerminalASilentDaemonHoldsNoEnding) {
  UseTheRealLoader();
  for (const char* term : {"TERM=xterm", "TERM=dumb"}) {
    for (const bool inALookup : {true, false}) {
      if (term == std::string("TERM=dumb") && !inALookup) {
        continue;
      }
      for (const Ending& ending : kEndings) {
        SCOPED_TRACE(std::string(term) + ", " + ending.what +
                     (inALookup ? " in a lookup" : " at the prompt"));
        std::unique_ptr<PtySession> session = StartOnATerminal(term);
        StopTheDaemon();
        if (inALookup) {
          session->Type("xyz\r");
          ASSERT_TRUE(WaitFor([&] { return WaitsForASocket(session->pid()); }))
              << "the lookup never waited for the daemon";
        }
        ExpectEndedAtOnce(*session, ending);
        if (ending.exitCode == 255) {
          EXPECT_NE(session->screen().Text().find("^C"), std::string::npos)
              << session->screen().Text();
        }
        ContinueTheDaemon();
      }
    }
  }
}

// A loader that takes its time holds no ending either: the program stops waiting for it, and
// the loader is ended too.
TEST_F(WaitsTest, OnATerminalASlowLoaderHoldsNoEnding) {
  UseASlowLoader();
  for (const Ending& ending : kEndings) {
    SCOPED_TRACE(ending.what);
    ::unlink(home_.File("loader.pid").c_str());
    PtySession session(editions::testing::Kestrel(home_.path()));
    ASSERT_TRUE(session.WaitForText("PRESS ANY KEY TO CONTINUE", 24)) << session.screen().Text();
    session.Type("\r");
    ASSERT_TRUE(WaitFor([&] { return LoaderPid() > 0; })) << "the loader never started";
    const pid_t loader = LoaderPid();
    ExpectEndedAtOnce(session, ending);
    EXPECT_TRUE(rmt::WaitUntilEnded(loader));
  }
}

// In plain text a break signal ends a lookup the same way; on a terminal that cannot show the
// screen (the plain dialogue there) so does the break key typed.
TEST_F(WaitsTest, InPlainTextTheBreakEndsALookupAtOnce) {
  UseTheRealLoader();
  {
    PipedViewer viewer(home_.path());
    ASSERT_TRUE(viewer.started());
    viewer.Type("\nabc\n");
    ASSERT_TRUE(viewer.WaitForText(kReport)) << viewer.output();
    ASSERT_TRUE(viewer.WaitForText(std::string(kPrompt), viewer.output().find(kReport)));
    StopTheDaemon();
    viewer.Type("xyz\n");
    ASSERT_TRUE(WaitFor([&] { return WaitsForASocket(viewer.pid()); }));
    const auto started = Clock::now();
    ::kill(viewer.pid(), SIGINT);
    EXPECT_EQ(viewer.WaitForExit(5s), std::optional<int>(255));
    EXPECT_LT(Clock::now() - started, kAtOnce);
    EXPECT_TRUE(viewer.output().ends_with(" xyz\n^C\n")) << viewer.output();
    ContinueTheDaemon();
  }
  PtySession session(editions::testing::Kestrel(home_.path(), {"TERM=dumb"}));
  ASSERT_TRUE(session.WaitForText("PRESS ANY KEY TO CONTINUE")) << session.screen().Text();
  session.Type("\rabc\r");
  ASSERT_TRUE(session.WaitForText("930827")) << session.screen().Text();
  StopTheDaemon();
  session.Type("xyz\r");
  ASSERT_TRUE(WaitFor([&] { return WaitsForASocket(session.pid()); }));
  const auto started = Clock::now();
  session.Type("\x03");
  const std::optional<int> status = session.WaitForExit(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(console::ExitCodeOf(*status), 255);
  EXPECT_LT(Clock::now() - started, kAtOnce);
  EXPECT_TRUE(console::SameModes(session.Modes(), session.initialModes()));
}

// Keys typed while a lookup waits are taken as they were typed: an Escape, then after a pause a
// symbol, clear the line and look the symbol up, though the daemon answers only after both. On a
// terminal (the screen and the plain dialogue) and in tmux.
TEST_F(WaitsTest, KeysTypedWhileALookupWaitsKeepTheirTimes) {
  UseTheRealLoader();
  const auto typeWhileWaiting = [&](pid_t viewer, const std::function<void(const char*)>& type) {
    StopTheDaemon();
    type("zz\r");
    ASSERT_TRUE(WaitFor([&] { return WaitsForASocket(viewer); }))
        << "the lookup never waited for the daemon";
    type("\x1b");
    std::this_thread::sleep_for(600ms);
    type("abc\r");
    std::this_thread::sleep_for(100ms);
    ContinueTheDaemon();
  };
  for (const char* term : {"TERM=xterm", "TERM=dumb"}) {
    SCOPED_TRACE(term);
    PtySession session(editions::testing::Kestrel(home_.path(), {term}));
    ASSERT_TRUE(session.WaitForText("PRESS ANY KEY TO CONTINUE")) << session.screen().Text();
    session.Type("\r");
    ASSERT_TRUE(session.WaitForText(kPrompt)) << session.screen().Text();
    typeWhileWaiting(session.pid(), [&](const char* keys) { session.Type(keys); });
    EXPECT_TRUE(session.WaitForText(kReport)) << session.screen().Text();
    EXPECT_EQ(session.screen().Text().find("SYMBOL: BC "), std::string::npos)
        << session.screen().Text();
    session.Type("!\r");
    const std::optional<int> status = session.WaitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(console::ExitCodeOf(*status), 0);
  }
  if (!console::TmuxSession::Installed()) {
    GTEST_SKIP() << "tmux is not installed";
  }
  const console::TmuxSession tmux("keys-in-a-wait");
  tmux.Start("cd '" + home_.path() + "' && exec env LANG=C.UTF-8 LC_ALL= TERM=tmux " +
             "RECORD_MANAGER_DIR='" + recordManager_.path() + "' " + KESTREL_PATH);
  std::string shown;
  const auto shows = [](const std::string& text) {
    return [text](const std::string& pane) { return pane.find(text) != std::string::npos; };
  };
  ASSERT_TRUE(tmux.WaitUntil(shows("PRESS ANY KEY TO CONTINUE"), shown)) << shown;
  tmux.Run("send-keys Enter");
  ASSERT_TRUE(tmux.WaitUntil(shows(kPrompt), shown)) << shown;
  typeWhileWaiting(tmux.PanePid(), [&](const char* keys) {
    const std::string typed(keys);
    tmux.Run(typed == "\x1b" ? "send-keys Escape"
                             : "send-keys -l '" + typed.substr(0, typed.size() - 1) + "' \\; " +
                                   "send-keys Enter");
  });
  EXPECT_TRUE(tmux.WaitUntil(shows(kReport), shown)) << shown;
  EXPECT_EQ(shown.find("SYMBOL: BC "), std::string::npos) << shown;
}

// While a lookup waits, the window is answered as at the prompt: the suspend key stops the
// program at once, the terminal as found, and a change of size (to 100x30 and back) or the
// shell's writing meanwhile has the whole screen drawn again once the call returns. The lookup
// finds nothing (AAA sorts below every key), so that it draws no screen of its own: ABC's report
// stays, two rows up, the answered prompt below it.
TEST_F(WaitsTest, WhileALookupWaitsTheWindowIsAnswered) {
  UseTheRealLoader();
  const std::string answered = std::string(kPrompt) + " aaa";
  const auto drawnAgain = [&](const std::string& report, const std::string& prompt,
                              const std::string& last) {
    return report == kReport && prompt == answered && last == kPrompt;
  };
  {
    SCOPED_TRACE("resized");
    std::unique_ptr<PtySession> session = StartOnATerminal("TERM=xterm");
    StopTheDaemon();
    session->Type("aaa\r");
    ASSERT_TRUE(WaitFor([&] { return WaitsForASocket(session->pid()); }));
    const std::size_t before = session->output().size();
    session->Resize(100, 30);
    session->Settle(100ms);
    session->Resize(80, 25);
    session->Settle(100ms);
    ContinueTheDaemon();
    EXPECT_TRUE(session->WaitUntil([&](const console::VtermScreen& s) {
      return drawnAgain(s.Row(9), s.Row(23), s.Row(25));
    })) << session->screen().Text();
    EXPECT_NE(session->output().find("\x1b[2J", before), std::string::npos)
        << "the screen was not drawn again";
    session->Type("!\r");
    EXPECT_TRUE(session->WaitForExit().has_value());
  }
  {
    SCOPED_TRACE("suspended");
    console::PtyProgram program = editions::testing::Kestrel(home_.path());
    program.asJob = true;
    PtySession session(program);
    ASSERT_TRUE(session.WaitForText("PRESS ANY KEY TO CONTINUE")) << session.screen().Text();
    session.Type("\rabc\r");
    ASSERT_TRUE(session.WaitForText(kReport, 11)) << session.screen().Text();
    StopTheDaemon();
    session.Type("aaa\r");
    ASSERT_TRUE(WaitFor([&] { return WaitsForASocket(session.pid()); }));
    session.Type("\x1a");
    EXPECT_TRUE(
        session.WaitUntil([&](const console::VtermScreen&) { return session.Stopped(); }, 3s))
        << "not stopped while the call waits";
    EXPECT_TRUE(console::SameModes(session.Modes(), session.initialModes()))
        << console::DescribeModes(session.Modes());
    session.WriteAsAnotherProgram("\x1b[H\x1b[2J$ fg\n");
    session.Signal(SIGCONT);
    ContinueTheDaemon();
    EXPECT_TRUE(session.WaitUntil([&](const console::VtermScreen& s) {
      return drawnAgain(s.Row(9), s.Row(23), s.Row(25)) && s.Row(1) != "$ fg";
    })) << session.screen().Text();
    session.Type("!\r");
    EXPECT_TRUE(session.WaitForExit().has_value());
  }
}

// Once a call to a daemon has timed out (here a client's of its own, with a short timeout), no
// program of the user waits the whole timeout for that daemon again: a viewer's whole run, its
// loader, open, lookup and quit path included, takes a few seconds, each wait one second. A
// daemon that answers again is waited for as before.
TEST_F(WaitsTest, ASilentDaemonCostsTheRunOneTimeoutOnly) {
  UseTheRealLoader();
  ASSERT_EQ(std::system(("cd '" + home_.path() + "' && ./Btrieve").c_str()), 0);
  StopTheDaemon();
  ASSERT_EQ(recordmanager::FindDaemon(300ms).found, recordmanager::DaemonFound::kSilent);

  PipedViewer viewer(home_.path());
  ASSERT_TRUE(viewer.started());
  const auto started = Clock::now();
  viewer.Type("\nabc\n!\n");
  EXPECT_EQ(viewer.WaitForExit(20s), std::optional<int>(0)) << viewer.output();
  // Six waits of a second: the loader's, the open, the lookup, the close, Butil's, the stop.
  EXPECT_LT(Clock::now() - started, 9s) << viewer.output();
  const std::string& output = viewer.output();
  EXPECT_NE(output.find("Btrieve: the record manager (process " + std::to_string(stopped_) +
                        ") takes connections but does not answer"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("Error opening DataFile Status = 20"), std::string::npos) << output;
  EXPECT_EQ(output.find(kReport), std::string::npos) << output;

  ContinueTheDaemon();
  PipedViewer next(home_.path());
  next.Type("\nabc\n!\n");
  EXPECT_EQ(next.WaitForExit(), std::optional<int>(0)) << next.output();
  EXPECT_NE(next.output().find(kReport), std::string::npos) << next.output();
  EXPECT_EQ(next.output().find("Error"), std::string::npos) << next.output();
}

}  // namespace
