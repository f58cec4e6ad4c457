// Lookups through the real daemon while the real Butil loads new records into the same file,
// some loads killed at random moments: every answer is the record a committed state of the
// file gives, and no client ever sees the file go back to an earlier state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "recordmanager/engine/sqlite/sqlite_engine.h"
#include "recordmanager/testing/loads_and_lookups.h"
#include "recordmanager/testing/soak.h"
#include "recordmanager/testing/test_daemon.h"

namespace recordmanager {
namespace {

using namespace std::chrono_literals;
using testing::FileRecords;
using testing::Findings;
using testing::RecordText;
using testing::StateFill;

// The search points: for point j, every state k of the file holds the record keyed
// "Qjj   kkkkkk" for each k up to its own (state 0 is the file as made), so a search for
// "Qjj   999999" answers with the record of the state it saw.
constexpr int kPoints = 32;
// Records of each load besides its search points, so that a load is long enough to be killed
// in the middle of its transaction.
constexpr int kFillerPerLoad = 400;
// Loads into one file before the next file is started, so that no file grows large.
constexpr int kLoadsPerFile = 25;
constexpr int kClients = 4;
// Files made at most in one run (some 300 loads a second for a day).
constexpr std::size_t kMaxFiles = 1000000;

std::string PointKey(int point, int state) {
  return testing::PointKey('Q', point, state);
}

std::string SearchKey(int point) {
  return PointKey(point, 999999);
}

// The records that load `state` adds, in no particular order.
std::vector<std::string> LoadRecords(int state) {
  return testing::StateAdds('Q', kPoints, kFillerPerLoad, state);
}

// Every record of the file in state `state` (state 0 is the file as made), in key order.
std::vector<std::string> StateRecords(int state) {
  return testing::StateRecords('Q', kPoints, kFillerPerLoad, 0, state);
}

// How `held` differs from `expected`, for a failure message: the counts and the first record
// that differs.
std::string Difference(const std::vector<std::string>& held,
                       const std::vector<std::string>& expected) {
  const auto [h, e] = std::mismatch(held.begin(), held.end(), expected.begin(), expected.end());
  return std::to_string(held.size()) + " records, not " + std::to_string(expected.size()) +
         "; first held \"" + (h == held.end() ? "(none)" : *h) + "\" where \"" +
         (e == expected.end() ? "(none)" : *e) + "\" belongs";
}

// One file the loads go into: how far they have got.
struct LoadedFile {
  std::string path;
  std::atomic<int> committed{0};  // a state the file is known to have reached
  std::atomic<int> started{0};    // the latest state a load has been started for
};

// A client: looks up random search points in whichever file is current, checking each answer
// against the states committed before and started after the lookup, and against the states it
// has seen already.
void RunClient(const std::vector<std::unique_ptr<LoadedFile>>& files,
               const std::atomic<int>& current, const std::atomic<bool>& stop, std::uint64_t seed,
               Findings& findings, std::atomic<std::uint64_t>& lookups) {
  std::mt19937_64 random(seed);
  testing::Caller caller;
  int fileIndex = -1;
  int seen = 0;
  std::uint64_t done = 0;
  while (!stop.load()) {
    const int now = current.load();
    if (now != fileIndex) {
      if (fileIndex >= 0 && caller.Close() != kStatusSuccess) {
        findings.Wrong("the close of file " + std::to_string(fileIndex) + " failed");
      }
      fileIndex = now;
      seen = 0;
      const Status opened = caller.Open(files[static_cast<std::size_t>(now)]->path);
      if (opened != kStatusSuccess) {
        findings.Wrong("the open of file " + std::to_string(now) + " gave status " +
                       std::to_string(opened));
        break;
      }
    }
    const LoadedFile& file = *files[static_cast<std::size_t>(fileIndex)];
    const int point = static_cast<int>(random() % kPoints);
    const int floor = file.committed.load();
    const Status status = caller.Find(SearchKey(point));
    const int ceiling = file.started.load();
    ++done;
    const std::string found(caller.record.begin(), caller.record.end());
    const int state = std::atoi(found.substr(6, 6).c_str());
    const std::string where =
        "file " + std::to_string(fileIndex) + ", point " + std::to_string(point) + ": ";
    if (status != kStatusSuccess) {
      findings.Wrong(where + "status " + std::to_string(status));
    } else if (found != RecordText(PointKey(point, state), StateFill(state))) {
      findings.Wrong(where + "found \"" + found + "\"");
    } else if (state < floor || state > ceiling) {
      findings.Wrong(where + "state " + std::to_string(state) + ", not between the committed " +
                     std::to_string(floor) + " and the started " + std::to_string(ceiling));
    } else if (state < seen) {
      findings.Wrong(where + "state " + std::to_string(state) + " after state " +
                     std::to_string(seen));
    }
    seen = std::max(seen, state);
  }
  caller.Close();
  lookups += done;
}

class LoadsUnderLookupsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(daemon_.pid(), 0) << "Btrieve did not load"; }

  testing::TemporaryDirectory files_;
  testing::ProgramDaemon daemon_{BTRIEVE_PATH};
};

TEST_F(LoadsUnderLookupsTest, EveryAnswerIsOfACommittedStateAndNeverAnEarlierOne) {
  const std::chrono::milliseconds duration = testing::SoakDuration(2500ms);
  const std::uint64_t seed = testing::SoakSeed();
  SCOPED_TRACE("SOAK_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);

  // Room for every file of the run from the start, so that a new one is set in its own place
  // while the clients read the current one.
  std::vector<std::unique_ptr<LoadedFile>> files(kMaxFiles);
  std::size_t fileCount = 0;
  const auto addFile = [&] {
    auto file = std::make_unique<LoadedFile>();
    file->path = files_.File("data" + std::to_string(fileCount));
    testing::MakeForecastFile(file->path, testing::AsRecords(StateRecords(0)));
    files[fileCount++] = std::move(file);
  };
  addFile();
  std::atomic<int> current{0};
  std::atomic<bool> stop{false};
  Findings findings;
  std::atomic<std::uint64_t> lookups{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(RunClient, std::cref(files), std::cref(current), std::cref(stop),
                         seed + 1 + static_cast<std::uint64_t>(i), std::ref(findings),
                         std::ref(lookups));
  }

  std::uint64_t loads = 0;
  std::uint64_t killed = 0;
  std::uint64_t killedBeforeCommit = 0;
  // The last load was killed and left the records of the state before it.
  bool undecided = false;
  std::uint64_t killedAfterCommit = 0;
  // How long a load takes, so that the kills fall anywhere in one: from the last whole load.
  std::chrono::microseconds loadTime = 20ms;
  const std::string text = files_.File("load.txt");
  const std::string errors = files_.File("errors.txt");
  const auto end = std::chrono::steady_clock::now() + duration;
  // The loads, in a function of their own so that the clients are stopped however it ends.
  const auto runLoads = [&] {
    while (std::chrono::steady_clock::now() < end && fileCount < kMaxFiles) {
      LoadedFile& file = *files[fileCount - 1];
      const int state = file.committed.load() + 1;
      {
        std::vector<std::string> lines = LoadRecords(state);
        std::shuffle(lines.begin(), lines.end(), random);
        std::ofstream out(text, std::ios::binary);
        for (const std::string& line : lines) {
          out << line << '\n';
        }
      }
      // Half the loads are killed: half of those anywhere in the load, the other half near its
      // end, where the commit is.
      const bool kill = random() % 2 == 0;
      const bool nearTheEnd = random() % 2 == 0;
      const auto delay = std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(
          nearTheEnd ? loadTime.count() * 7 / 10 : 0, loadTime.count())(random));
      file.started = state;
      const auto startedAt = std::chrono::steady_clock::now();
      const pid_t butil = testing::StartButil(BUTIL_PATH, {"-load", text, file.path}, errors);
      ASSERT_GT(butil, 0) << "cannot run " BUTIL_PATH;
      if (kill) {
        std::this_thread::sleep_for(delay);
        ::kill(butil, SIGKILL);
      }
      int wait = 0;
      ASSERT_EQ(::waitpid(butil, &wait, 0), butil);
      ++loads;
      if (WIFEXITED(wait)) {
        ASSERT_EQ(WEXITSTATUS(wait), 0) << "state " << state << ": " << testing::ReadText(errors);
        loadTime = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - startedAt);
        file.committed = state;
        undecided = false;
      } else {
        ASSERT_TRUE(WIFSIGNALED(wait) && WTERMSIG(wait) == SIGKILL);
        ++killed;
        // The file holds exactly the records of the state before the load or of the one after.
        std::string failure;
        const std::vector<std::string> held = FileRecords(file.path, failure);
        ASSERT_EQ(failure, "");
        if (held == StateRecords(state)) {
          ++killedAfterCommit;
          file.committed = state;
          undecided = false;
        } else {
          ASSERT_TRUE(held == StateRecords(state - 1))
              << "a load of state " << state << " killed after " << delay.count() << " us left "
              << held.size() << " records, neither state " << state - 1 << " nor state " << state;
          ++killedBeforeCommit;
          file.started = state - 1;
          undecided = true;
        }
      }
      if (file.committed.load() == kLoadsPerFile) {
        addFile();
        current = static_cast<int>(fileCount) - 1;
      }
    }
  };
  runLoads();
  stop = true;
  for (std::thread& client : clients) {
    client.join();
  }
  // The last file as the last state left it, record by record. Now that nobody has it open, the
  // next to open it rebuilds the index of its log from the log itself; a load killed after its
  // commit reached the log but before the index took it in then shows as committed. Until then
  // (while the daemon had the file open) it showed as not committed, and a next load would have
  // written over it: such a load is decided by whichever comes first.
  std::string failure;
  const LoadedFile& last = *files[fileCount - 1];
  const std::vector<std::string> held = FileRecords(last.path, failure);
  const std::vector<std::string> expected = StateRecords(last.committed);
  if (undecided && held == StateRecords(last.committed + 1)) {
    testing::ReportSoakCount("random-kills-committed-once-the-file-was-closed", 1);
  } else {
    EXPECT_TRUE(held == expected) << "state " << last.committed << ": "
                                  << Difference(held, expected);
  }
  EXPECT_EQ(failure, "");
  EXPECT_EQ(findings.wrongCount, 0u);
  for (const std::string& wrong : findings.wrong) {
    ADD_FAILURE() << wrong;
  }
  // Loads went through, and the clients looked up all along.
  EXPECT_GT(loads - killed, 0u);
  EXPECT_GT(lookups.load(), loads);
  testing::ReportSoakCount("loads", loads);
  testing::ReportSoakCount("random-kills", killed);
  testing::ReportSoakCount("random-kills-leaving-the-old-records", killedBeforeCommit);
  testing::ReportSoakCount("random-kills-leaving-the-new-records", killedAfterCommit);
  testing::ReportSoakCount("lookups-checked", lookups.load());
  testing::ReportSoakCount("wrong-answers", findings.wrongCount);
}

}  // namespace
}  // namespace recordmanager
