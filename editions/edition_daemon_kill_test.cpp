// The record manager's daemon killed under running viewers: kestrel on a terminal and kestrel
// in plain-text mode on pipes, in a directory laid out as a user's, with the real Btrieve and
// Butil in a record manager directory of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console/testing/pty_session.h"
#include "editions/testing/kestrel_on_a_terminal.h"
#include "editions/testing/kestrel_on_pipes.h"
#include "editions/testing/process_waits.h"
#include "recordmanager/testing/test_daemon.h"
#include "recordmanager/transport/user_directory.h"
#include "viewer/product_settings.h"

namespace {

using console::PtySession;
using editions::testing::Ask;
using editions::testing::kPrompt;
using editions::testing::PipedViewer;
using editions::testing::Query;
using editions::testing::ReportRow;
using editions::testing::StartKestrel;
using editions::testing::WaitFor;
using namespace std::chrono_literals;
namespace rmt = recordmanager::testing;

const std::string kPhone(viewer::kProductSettings.supportTelephone);

class DaemonKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A viewer that has ended must not end the test when it is written to.
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(::symlink(BTRIEVE_PATH, home_.File("Btrieve").c_str()), 0);
    ASSERT_EQ(::symlink(BUTIL_PATH, home_.File("Butil").c_str()), 0);
    rmt::MakeForecastFile(
        home_.File("#DSK_BTR.ROT"),
        {rmt::MakeRecord("ABC   930820", '5'), rmt::MakeRecord("ABC   930827", '5'),
         rmt::MakeRecord("MMM   930101", '5'), rmt::MakeRecord("XYZ   930820", '5')});
  }
  void TearDown() override {
    // A daemon left stopped by a failure would never see the fixture's SIGTERM.
    if (stoppedDaemon_ > 0) {
      ::kill(stoppedDaemon_, SIGKILL);
    }
    rmt::KillProgramDaemon(recordManager_.path());
  }

  // kestrel on a terminal (it inherits the record manager directory), past the introduction
  // to the first prompt.
  std::unique_ptr<PtySession> StartOnATerminal() const { return StartKestrel(home_.path()); }

  bool SocketExists() const {
    struct stat info {};
    return ::lstat(recordManager_.SocketPath().c_str(), &info) == 0;
  }

  rmt::TemporaryDirectory home_;
  rmt::RecordManagerDirectory recordManager_;  // the viewers and Btrieve inherit it
  pid_t stoppedDaemon_ = 0;
};

TEST_F(DaemonKillTest, ViewersGetThePromptBackQuitCleanlyAndANewDaemonTakesOver) {
  std::unique_ptr<PtySession> terminal = StartOnATerminal();
  PipedViewer plain(home_.path());
  ASSERT_TRUE(plain.started());
  plain.Type("\n");
  ASSERT_TRUE(plain.WaitForText(kPrompt)) << plain.output();
  EXPECT_NE(Ask(plain, "abc").find(ReportRow("ABC", "930827") + "\n"), std::string::npos)
      << plain.output();
  ASSERT_TRUE(Query(*terminal, "xyz", 11, ReportRow("XYZ", "930820"))) << terminal->screen().Text();
  const pid_t daemon = rmt::DaemonPid(recordManager_.path());
  ASSERT_GT(daemon, 0);

  // Killed in the middle of a lookup: the daemon is stopped, the plain viewer's lookup of MMM
  // goes out and waits for its answer, then the daemon is killed.
  stoppedDaemon_ = daemon;
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  ASSERT_TRUE(WaitFor([&] { return rmt::AllThreadsStopped(daemon); }));
  const std::size_t before = plain.output().size();
  plain.Type("mmm\n");
  ASSERT_TRUE(WaitFor([&] { return editions::testing::WaitsForASocket(plain.pid()); }))
      << "the lookup never waited for the daemon";
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  ASSERT_TRUE(rmt::WaitUntilEnded(daemon));
  // The prompt comes back, with no report and no message: a failed search shows nothing.
  ASSERT_TRUE(plain.WaitForText(kPrompt, before)) << plain.output();
  EXPECT_EQ(plain.output().substr(before), " mmm\n\n" + std::string(kPrompt)) << plain.output();

  // Killed while the terminal viewer waited at its prompt: its next lookup gets the prompt
  // back and shows nothing else.
  ASSERT_TRUE(Query(*terminal, "abc", 23, std::string(kPrompt) + " abc"))
      << terminal->screen().Text();
  EXPECT_EQ(terminal->screen().Text().find("SYMBOL: ABC"), std::string::npos)
      << terminal->screen().Text();
  EXPECT_EQ(Ask(plain, "xyz"), " xyz\n\n" + std::string(kPrompt)) << plain.output();

  // The plain viewer quits with no record manager: its close, the unload command and the stop
  // each report that, and it ends with exit code 0.
  plain.Type("!\n");
  ASSERT_EQ(plain.WaitForExit(), std::optional<int>(0)) << plain.output();
  EXPECT_TRUE(plain.output().ends_with(
      " **************************************************************************\n"
      "Butil: the record manager is not loaded\n"
      "\n"
      "  Error in CLOSE operation. Status = 20\n"
      "  Call " +
      kPhone +
      " for assistance.\n"
      "\n"
      " Error removing Btrieve STATUS is 20\n"
      " Please call " +
      kPhone + " for assistance.\n"))
      << plain.output();

  // A new Btrieve starts in the same directory, where the killed daemon's socket is still.
  ASSERT_TRUE(SocketExists());
  const std::string errors = home_.File("errors.txt");
  const int loaded =
      std::system(("cd '" + home_.path() + "' && ./Btrieve 2>'" + errors + "'").c_str());
  ASSERT_TRUE(WIFEXITED(loaded));
  EXPECT_EQ(WEXITSTATUS(loaded), 0);
  std::ifstream errorText(errors);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(errorText), {}), "");
  const pid_t newDaemon = rmt::DaemonPid(recordManager_.path());
  ASSERT_GT(newDaemon, 0);
  EXPECT_NE(newDaemon, daemon);

  // The terminal viewer's file was open in the daemon that is gone: its searches find it
  // closed, and only the prompt comes back.
  ASSERT_TRUE(Query(*terminal, "xyz", 23, std::string(kPrompt) + " xyz"))
      << terminal->screen().Text();
  // A viewer started now looks its symbols up in the file as it is.
  PipedViewer next(home_.path());
  ASSERT_TRUE(next.started());
  next.Type("\nabc\nmmm\n!\n");
  ASSERT_EQ(next.WaitForExit(), std::optional<int>(0)) << next.output();
  EXPECT_NE(next.output().find(ReportRow("ABC", "930827") + "\n"), std::string::npos)
      << next.output();
  EXPECT_NE(next.output().find(ReportRow("MMM", "930101") + "\n"), std::string::npos)
      << next.output();
  EXPECT_EQ(next.output().find("Error"), std::string::npos) << next.output();
  EXPECT_EQ(next.output().find("Butil"), std::string::npos) << next.output();

  // The terminal viewer quits: its close finds the file not open (status 3), the stop goes
  // through, it ends with exit code 0, and the new daemon unloads with the last viewer.
  terminal->Type("!\r");
  const std::optional<int> status = terminal->WaitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(console::ExitCodeOf(*status), 0);
  std::vector<std::string> rows;
  for (int row = 19; row <= 22; ++row) {
    rows.push_back(terminal->Row(row));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"", "  Error in CLOSE operation. Status = 3",
                                            "  Call " + kPhone + " for assistance.", ""}))
      << terminal->screen().Text();
  EXPECT_TRUE(rmt::WaitUntilEnded(newDaemon));
  EXPECT_FALSE(SocketExists());
}

}  // namespace
