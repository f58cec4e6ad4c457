// Viewers on links to one forecast set on a PostgreSQL server, with the real Btrieve and Butil:
// two hosts (each a viewer's directory and a record manager directory of its own, so a daemon
// of its own) see one set; the server killed, stalled or missing under running viewers, or
// before they start, gives the viewer its prompt back and never a figure the set does not
// hold, and its records once it answers again. One private server for
// the suite; each test works on sets of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console/testing/pty_session.h"
#include "editions/testing/kestrel_on_a_terminal.h"
#include "editions/testing/kestrel_on_pipes.h"
#include "recordmanager/testing/postgres_server.h"
#include "recordmanager/testing/test_daemon.h"

namespace {

using console::PtySession;
using editions::testing::Ask;
using editions::testing::kPrompt;
using editions::testing::PipedViewer;
using editions::testing::Query;
using editions::testing::ReportRow;
using editions::testing::StartKestrel;
namespace rm = recordmanager;
namespace rmt = recordmanager::testing;

// A week's text: ABC of `date` beside an earlier ABC, MMM of 930101 and XYZ of 930820.
std::string WeekText(const std::string& date) {
  std::string text;
  for (const std::string& key : {std::string("ABC   930813"), "ABC   " + date,
                                 std::string("MMM   930101"), std::string("XYZ   930820")}) {
    const rm::Record record = rmt::MakeRecord(key, '5');
    text.append(record.begin(), record.end());
    text += '\n';
  }
  return text;
}

// One host of a site: a viewer's directory with Btrieve and Butil beside the data file, and a
// record manager directory of its own, which every program the host runs is given.
class Host {
 public:
  Host() {
    EXPECT_EQ(::symlink(BTRIEVE_PATH, home_.File("Btrieve").c_str()), 0);
    EXPECT_EQ(::symlink(BUTIL_PATH, home_.File("Butil").c_str()), 0);
  }
  ~Host() { rmt::KillProgramDaemon(recordManager_.path()); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const std::string& home() const { return home_.path(); }
  std::string File(const std::string& name) const { return home_.File(name); }
  std::vector<std::string> Environment() const {
    return {"RECORD_MANAGER_DIR=" + recordManager_.path()};
  }

  // Butil with `arguments` (quoted as the shell needs) in the viewer's directory; its exit code.
  int Butil(const std::string& arguments) const {
    const int status = std::system(("cd '" + home_.path() + "' && RECORD_MANAGER_DIR='" +
                                    recordManager_.path() + "' ./Butil " + arguments)
                                       .c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Butil -replace of `text` into the host's OTC data file.
  int Replace(const std::string& text) const {
    const std::string path = File("week.txt");
    std::ofstream(path, std::ios::trunc) << text;
    return Butil("-replace '" + path + "' '#DSK_BTR.ROT' >/dev/null");
  }

  std::unique_ptr<PtySession> StartViewer() const {
    return StartKestrel(home_.path(), Environment());
  }

 private:
  rmt::TemporaryDirectory home_;
  rmt::TemporaryDirectory recordManager_;
};

// Quits a terminal viewer: true when it ended by itself with exit code 0.
bool QuitsCleanly(PtySession& viewer) {
  viewer.Type("!\r");
  const std::optional<int> status = viewer.WaitForExit();
  return status.has_value() && console::ExitCodeOf(*status) == 0;
}

// A lookup of `symbol` (typed in lower case) that failed: the prompt back below the line typed,
// and no report of the symbol on the screen (an earlier report of another stays as it was).
bool FailedLookup(PtySession& viewer, const std::string& symbol) {
  std::string upper = symbol;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return Query(viewer, symbol, 23, std::string(kPrompt) + " " + symbol) &&
         viewer.screen().Text().find(ReportRow(upper, "")) == std::string::npos;
}

class ServerEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string programs = rmt::PostgresProgramDirectory();
    if (!programs.empty()) {
      server_ = std::make_unique<rmt::PostgresServer>(programs);
    }
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (server_ == nullptr) {
      GTEST_SKIP() << "no PostgreSQL server programs (initdb, pg_ctl, postgres) are installed";
    }
    // A viewer that has ended must not end the test when it is written to.
    ::signal(SIGPIPE, SIG_IGN);
  }

  // Links `host`'s OTC data file to the test's own set on the suite's server.
  static int Link(const Host& host) {
    const std::string set = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return host.Butil("-link '#DSK_BTR.ROT' \"" + server_->ConnectionString() + "\" " + set +
                      " >/dev/null");
  }

  static std::unique_ptr<rmt::PostgresServer> server_;
};

std::unique_ptr<rmt::PostgresServer> ServerEngineTest::server_;

// Two hosts, one set: what one host's Butil replaces, the other host's viewer shows at its
// next lookup, with no restart of either viewer or daemon.
TEST_F(ServerEngineTest, AReplacementThroughOneHostIsSeenByTheOther) {
  const Host office;
  const Host branch;
  ASSERT_EQ(Link(office), 0);
  ASSERT_EQ(Link(branch), 0);  // the set is there already: the branch attaches to it
  ASSERT_EQ(office.Replace(WeekText("930820")), 0);
  std::unique_ptr<PtySession> officeViewer = office.StartViewer();
  std::unique_ptr<PtySession> branchViewer = branch.StartViewer();
  ASSERT_TRUE(Query(*branchViewer, "abc", 11, ReportRow("ABC", "930820")))
      << branchViewer->screen().Text();
  ASSERT_TRUE(Query(*officeViewer, "abc", 11, ReportRow("ABC", "930820")))
      << officeViewer->screen().Text();

  // Each week replaced through one host is what both hosts' viewers show next.
  const struct {
    const Host& through;
    const char* date;
  } weeks[] = {{office, "930827"}, {branch, "930903"}, {office, "930910"}};
  for (const auto& week : weeks) {
    SCOPED_TRACE(week.date);
    ASSERT_EQ(week.through.Replace(WeekText(week.date)), 0);
    EXPECT_TRUE(Query(*branchViewer, "abc", 11, ReportRow("ABC", week.date)))
        << branchViewer->screen().Text();
    EXPECT_TRUE(Query(*officeViewer, "abc", 11, ReportRow("ABC", week.date)))
        << officeViewer->screen().Text();
  }
  EXPECT_TRUE(Query(*branchViewer, "xyz", 11, ReportRow("XYZ", "930820")))
      << branchViewer->screen().Text();

  for (PtySession* viewer : {officeViewer.get(), branchViewer.get()}) {
    EXPECT_TRUE(QuitsCleanly(*viewer)) << viewer->screen().Text();
    EXPECT_EQ(viewer->screen().Text().find("Error"), std::string::npos) << viewer->screen().Text();
  }
}

// The server killed under running viewers (its postmaster and every backend gone at once) and
// started again: while it is down each lookup gives the prompt back with no report; once it is
// back the same viewers' lookups find the set again, with no restart of viewer or daemon.
TEST_F(ServerEngineTest, ViewersOutliveAServerKilledAndStartedAgain) {
  const Host host;
  ASSERT_EQ(Link(host), 0);
  ASSERT_EQ(host.Replace(WeekText("930820")), 0);
  std::unique_ptr<PtySession> terminal = host.StartViewer();
  PipedViewer plain(host.home(), host.Environment());
  ASSERT_TRUE(plain.started());
  plain.Type("\n");
  ASSERT_TRUE(plain.WaitForText(kPrompt)) << plain.output();
  ASSERT_TRUE(Query(*terminal, "xyz", 11, ReportRow("XYZ", "930820"))) << terminal->screen().Text();
  ASSERT_NE(Ask(plain, "xyz").find(ReportRow("XYZ", "930820") + "\n"), std::string::npos)
      << plain.output();

  server_->Kill();
  // Two symbols, the second after a reconnection that failed; each differs from the line typed
  // before it, so that each answer is waited for.
  for (const char* symbol : {"abc", "mmm"}) {
    EXPECT_TRUE(FailedLookup(*terminal, symbol)) << terminal->screen().Text();
    EXPECT_EQ(Ask(plain, symbol), " " + std::string(symbol) + "\n\n" + kPrompt) << plain.output();
  }

  server_->Restart();
  EXPECT_TRUE(Query(*terminal, "abc", 11, ReportRow("ABC", "930820"))) << terminal->screen().Text();
  EXPECT_NE(Ask(plain, "abc").find(ReportRow("ABC", "930820") + "\n"), std::string::npos)
      << plain.output();
  EXPECT_TRUE(QuitsCleanly(*terminal)) << terminal->screen().Text();
  EXPECT_EQ(terminal->screen().Text().find("Error"), std::string::npos)
      << terminal->screen().Text();
  plain.Type("!\n");
  EXPECT_EQ(plain.WaitForExit(), std::optional<int>(0)) << plain.output();
  EXPECT_EQ(plain.output().find("Error"), std::string::npos) << plain.output();
}

// The server stopped (SIGSTOP, every process of it) for longer than a lookup's bound: the
// lookup gives the prompt back with no report once the bound has passed, and once the server
// goes on (SIGCONT) the viewer's lookups work again.
TEST_F(ServerEngineTest, AStalledServerGivesThePromptBackAndLookupsGoOnAfter) {
  const Host host;
  ASSERT_EQ(Link(host), 0);
  ASSERT_EQ(host.Replace(WeekText("930820")), 0);
  std::unique_ptr<PtySession> viewer = host.StartViewer();
  ASSERT_TRUE(Query(*viewer, "abc", 11, ReportRow("ABC", "930820"))) << viewer->screen().Text();

  server_->Pause();
  const bool cameBack = FailedLookup(*viewer, "xyz");
  server_->Resume();
  EXPECT_TRUE(cameBack) << viewer->screen().Text();

  EXPECT_TRUE(Query(*viewer, "xyz", 11, ReportRow("XYZ", "930820"))) << viewer->screen().Text();
  EXPECT_TRUE(QuitsCleanly(*viewer)) << viewer->screen().Text();
  EXPECT_EQ(viewer->screen().Text().find("Error"), std::string::npos) << viewer->screen().Text();
}

// A viewer started while its server is down: the open succeeds (no report), each lookup gives
// the prompt back while the server cannot be reached, and once it is up again the same viewer
// shows the set's records, and quits with no error.
TEST_F(ServerEngineTest, AViewerStartedWhileItsServerIsDownFindsItsRecordsOnceItIsUp) {
  const Host host;
  ASSERT_EQ(Link(host), 0);
  ASSERT_EQ(host.Replace(WeekText("930820")), 0);
  server_->Kill();
  std::unique_ptr<PtySession> viewer = host.StartViewer();
  EXPECT_TRUE(FailedLookup(*viewer, "abc")) << viewer->screen().Text();
  EXPECT_EQ(viewer->screen().Text().find("Error"), std::string::npos) << viewer->screen().Text();

  server_->Restart();
  EXPECT_TRUE(Query(*viewer, "xyz", 11, ReportRow("XYZ", "930820"))) << viewer->screen().Text();
  EXPECT_TRUE(QuitsCleanly(*viewer)) << viewer->screen().Text();
  EXPECT_EQ(viewer->screen().Text().find("Error"), std::string::npos) << viewer->screen().Text();
}

// A viewer whose lookups come one after another (plain-text mode, symbols from a pipe) makes the
// set busy, and its daemon keeps a copy: with the server stopped a lookup still shows the week;
// a replacement through Butil is what the viewer's next lookup shows.
TEST_F(ServerEngineTest, ABusyViewerIsAnsweredFromACopyAndSeesAReplacementAtItsNextLookup) {
  const Host host;
  ASSERT_EQ(Link(host), 0);
  ASSERT_EQ(host.Replace(WeekText("930820")), 0);
  PipedViewer plain(host.home(), host.Environment());
  ASSERT_TRUE(plain.started());
  plain.Type("\n");
  ASSERT_TRUE(plain.WaitForText(kPrompt)) << plain.output();
  constexpr int kLookups = 400;
  std::string lines;
  for (int i = 0; i < kLookups; ++i) {
    lines += i % 2 == 0 ? "abc\n" : "mmm\n";
  }
  const auto prompts = [](const std::string& output) {
    int count = 0;
    for (std::size_t at = output.find(kPrompt); at != std::string::npos;
         at = output.find(kPrompt, at + 1)) {
      ++count;
    }
    return count;
  };
  const int before = prompts(plain.output());
  plain.Type(lines);
  ASSERT_TRUE(plain.WaitUntil([&](const std::string& output) {
    return prompts(output) == before + kLookups;
  })) << plain.output().substr(plain.output().size() - 300);
  // The copy's keeper looks at the set once a second once it has read it.
  bool looking = false;
  for (int tries = 0; tries < 100 && !looking; ++tries) {
    looking = server_->Query(
                  "SELECT count(*) FROM pg_stat_activity"
                  " WHERE application_name = 'forecast record manager copy'"
                  " AND state = 'idle' AND query LIKE '%pg_listening_channels%'") == "1";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(looking);

  server_->Pause();
  const std::string stopped = Ask(plain, "xyz");
  server_->Resume();
  EXPECT_NE(stopped.find(ReportRow("XYZ", "930820") + "\n"), std::string::npos) << stopped;
  ASSERT_EQ(host.Replace(WeekText("930827")), 0);
  const std::string replaced = Ask(plain, "abc");
  EXPECT_NE(replaced.find(ReportRow("ABC", "930827") + "\n"), std::string::npos) << replaced;
  plain.Type("!\n");
  EXPECT_EQ(plain.WaitForExit(), std::optional<int>(0)) << plain.output();
}

}  // namespace
