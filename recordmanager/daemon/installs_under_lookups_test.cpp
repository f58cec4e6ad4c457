// Lookups through the real daemon while each week is installed into the same file in every way
// an administrator does it: the real Butil loads it or replaces the records (some of those
// killed at random moments), or a new file made elsewhere is copied over the data file or moved
// into its place, now and then over a file of an earlier build moved in with its own log. Every
// answer is the record of a state installed by then, no client ever sees the file go back to an
// earlier state, and the file is whole after every install.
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
#include <filesystem>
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
using testing::AsRecords;
using testing::FileRecords;
using testing::Findings;
using testing::RecordText;
using testing::StateFill;

// State k of the file holds, for each search point j, the records "Wjj   iiiiii" of every
// state i up to k; a search for "Wjj   999999" answers with the record of the state it saw.
constexpr int kPoints = 24;
// Records of each state besides its search points, so that an install takes long enough to be
// killed or looked up in the middle of.
constexpr int kFillerPerState = 300;
constexpr int kClients = 4;
// States of one file before it starts again from state 1, so that no file grows large.
constexpr int kStatesPerRound = 20;

std::string PointKey(int point, int state) {
  return testing::PointKey('W', point, state);
}

// The records that state `state` adds to the one before.
std::vector<std::string> StateAdds(int state) {
  return testing::StateAdds('W', kPoints, kFillerPerState, state);
}

// Every record of state `state` (the first of a round is state 1), in key order.
std::vector<std::string> StateRecords(int state) {
  return testing::StateRecords('W', kPoints, kFillerPerState, 1, state);
}

// Where the installs have got: the clients check every answer against these.
struct Installs {
  std::atomic<int> installed{0};  // a state the file is known to hold, or a later one
  std::atomic<int> started{0};    // the latest state an install has been started for
  // The file starts again from state 1 in each round; odd while the new file is moved in.
  std::atomic<int> round{0};
  // Copies over the file begun and done: a lookup between the two may meet one half written.
  std::atomic<int> copiesBegun{0};
  std::atomic<int> copiesDone{0};
};

// A client: looks up random search points, checking each answer against the states installed
// before and started after the lookup, and against the states it has seen already in the
// round. A failed lookup is allowed only while a copy is being written over the file (the
// viewer then shows no report), never a record of a state that was not installed.
void RunClient(const std::string& path, const Installs& installs, const std::atomic<bool>& stop,
               std::uint64_t seed, Findings& findings, std::atomic<std::uint64_t>& lookups,
               std::atomic<std::uint64_t>& failedDuringCopies) {
  std::mt19937_64 random(seed);
  testing::Caller caller;
  if (const Status opened = caller.Open(path); opened != kStatusSuccess) {
    findings.Wrong("the open gave status " + std::to_string(opened));
    return;
  }
  int round = -1;
  int seen = 0;
  std::uint64_t done = 0;
  while (!stop.load()) {
    const int point = static_cast<int>(random() % kPoints);
    const int roundBefore = installs.round.load();
    const int floor = installs.installed.load();
    const int doneBefore = installs.copiesDone.load();
    const Status status = caller.Find(PointKey(point, 999999));
    const bool duringACopy = installs.copiesBegun.load() != doneBefore;
    const int ceiling = installs.started.load();
    const int roundAfter = installs.round.load();
    ++done;
    if (roundBefore != roundAfter || roundBefore % 2 == 1) {
      continue;  // the file started again meanwhile: nothing to hold the answer to
    }
    if (roundBefore != round) {
      round = roundBefore;
      seen = 0;
    }
    const std::string found(caller.record.begin(), caller.record.end());
    const int state = std::atoi(found.substr(6, 6).c_str());
    const std::string where =
        "round " + std::to_string(round) + ", point " + std::to_string(point) + ": ";
    if (status != kStatusSuccess) {
      if (duringACopy) {
        ++failedDuringCopies;
      } else {
        findings.Wrong(where + "status " + std::to_string(status));
      }
    } else if (found != RecordText(PointKey(point, state), StateFill(state))) {
      findings.Wrong(where + "found \"" + found + "\"");
    } else if (state < floor || state > ceiling) {
      findings.Wrong(where + "state " + std::to_string(state) + ", not between the installed " +
                     std::to_string(floor) + " and the started " + std::to_string(ceiling));
    } else if (state < seen) {
      findings.Wrong(where + "state " + std::to_string(state) + " after state " +
                     std::to_string(seen));
    } else {
      seen = state;
    }
  }
  caller.Close();
  lookups += done;
}

void WriteLines(const std::string& path, std::vector<std::string> lines, std::mt19937_64& random) {
  std::shuffle(lines.begin(), lines.end(), random);
  std::ofstream out(path, std::ios::binary);
  for (const std::string& line : lines) {
    out << line << '\n';
  }
}

class InstallsUnderLookupsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(daemon_.pid(), 0) << "Btrieve did not load"; }

  testing::TemporaryDirectory files_;
  testing::ProgramDaemon daemon_{BTRIEVE_PATH};
};

TEST_F(InstallsUnderLookupsTest, EveryAnswerIsOfAnInstalledStateAndNeverAnEarlierOne) {
  const std::chrono::milliseconds duration = testing::SoakDuration(4000ms);
  const std::uint64_t seed = testing::SoakSeed();
  SCOPED_TRACE("SOAK_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);

  const std::string path = files_.File("#DSK_BTR.ROT");
  const std::string incoming = files_.File("new.db");
  const std::string text = files_.File("week.txt");
  const std::string errors = files_.File("errors.txt");
  Installs installs;
  testing::MakeForecastFile(path, AsRecords(StateRecords(1)));
  installs.installed = 1;
  installs.started = 1;

  std::atomic<bool> stop{false};
  Findings findings;
  std::atomic<std::uint64_t> lookups{0};
  std::atomic<std::uint64_t> failedDuringCopies{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(RunClient, std::cref(path), std::cref(installs), std::cref(stop),
                         seed + 1 + static_cast<std::uint64_t>(i), std::ref(findings),
                         std::ref(lookups), std::ref(failedDuringCopies));
  }

  enum Way { kLoad, kReplace, kCopy, kMove, kWays };
  const char* const kWayNames[kWays] = {"loads", "replaces", "copies", "moves"};
  std::uint64_t counts[kWays] = {};
  std::uint64_t killed = 0;
  std::uint64_t logsLeft = 0;
  std::chrono::microseconds butilTime = 20ms;
  std::string history;  // the last installs, for a failure's message
  const auto end = std::chrono::steady_clock::now() + duration;
  const auto runInstalls = [&] {
    while (std::chrono::steady_clock::now() < end) {
      int state = installs.installed.load() + 1;
      if (state > kStatesPerRound) {
        // The file starts again: a new file of state 1 moved into place.
        std::filesystem::remove(incoming);
        testing::MakeForecastFile(incoming, AsRecords(StateRecords(1)));
        installs.round = installs.round + 1;
        installs.started = 1;
        installs.installed = 1;
        ASSERT_EQ(std::rename(incoming.c_str(), path.c_str()), 0);
        installs.round = installs.round + 1;
        continue;
      }
      const auto way = static_cast<Way>(random() % kWays);
      ++counts[way];
      history += std::string(" ") + kWayNames[way] + " " + std::to_string(state) + ";";
      if (history.size() > 400) {
        history.erase(0, history.size() - 300);
      }
      if (way == kCopy || way == kMove) {
        // Now and then the file is first one of an earlier build, moved in with its log, which
        // holds the state's load: the log is that file's own, and must never reach the new one.
        if (random() % 3 == 0 && state < kStatesPerRound) {
          installs.started = state;
          const std::string earlier = incoming + ".earlier";
          std::filesystem::remove(earlier);
          std::filesystem::remove(earlier + "-wal");
          testing::MakeEarlierBuildFile(earlier, AsRecords(StateRecords(state - 1)),
                                        AsRecords(StateAdds(state)));
          ASSERT_EQ(std::rename((earlier + "-wal").c_str(), (path + "-wal").c_str()), 0);
          ASSERT_EQ(std::rename(earlier.c_str(), path.c_str()), 0);
          installs.installed = state;
          ++logsLeft;
          ++state;
        }
        std::filesystem::remove(incoming);
        testing::MakeForecastFile(incoming, AsRecords(StateRecords(state)));
        installs.started = state;
        if (way == kMove) {
          ASSERT_EQ(std::rename(incoming.c_str(), path.c_str()), 0);
        } else {
          ++installs.copiesBegun;
          testing::CopyInPlace(incoming, path);
          ++installs.copiesDone;
        }
        installs.installed = state;
        continue;
      }
      WriteLines(text, way == kLoad ? StateAdds(state) : StateRecords(state), random);
      const bool kill = random() % 3 == 0;
      const auto delay = std::chrono::microseconds(
          std::uniform_int_distribution<std::int64_t>(0, butilTime.count())(random));
      installs.started = state;
      const auto startedAt = std::chrono::steady_clock::now();
      const pid_t butil = testing::StartButil(
          BUTIL_PATH, {way == kLoad ? "-load" : "-replace", text, path}, errors);
      ASSERT_GT(butil, 0) << "cannot run " BUTIL_PATH;
      if (kill) {
        std::this_thread::sleep_for(delay);
        ::kill(butil, SIGKILL);
      }
      int wait = 0;
      ASSERT_EQ(::waitpid(butil, &wait, 0), butil);
      std::string failure;
      const std::vector<std::string> held = FileRecords(path, failure);
      ASSERT_EQ(failure, "") << "after state " << state;
      if (WIFEXITED(wait)) {
        ASSERT_EQ(WEXITSTATUS(wait), 0) << "state " << state << ": " << testing::ReadText(errors);
        butilTime = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - startedAt);
        ASSERT_TRUE(held == StateRecords(state)) << "state " << state;
        installs.installed = state;
      } else {
        ++killed;
        if (held == StateRecords(state)) {
          installs.installed = state;
        } else {
          ASSERT_TRUE(held == StateRecords(state - 1))
              << "an install of state " << state << " killed after " << delay.count() << " us left "
              << held.size() << " records, neither state " << state - 1 << " nor state " << state;
          installs.started = state - 1;
        }
      }
    }
  };
  try {
    runInstalls();
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what();
  }
  stop = true;
  for (std::thread& client : clients) {
    client.join();
  }
  std::string failure;
  EXPECT_TRUE(FileRecords(path, failure) == StateRecords(installs.installed)) << failure;
  EXPECT_EQ(findings.wrongCount, 0u);
  for (const std::string& wrong : findings.wrong) {
    ADD_FAILURE() << wrong << " (the last installs:" << history << ")";
  }
  EXPECT_GT(lookups.load(), 0u);
  for (int way = 0; way < kWays; ++way) {
    testing::ReportSoakCount(std::string("installs-by-") + kWayNames[way], counts[way]);
  }
  testing::ReportSoakCount("install-kills", killed);
  testing::ReportSoakCount("installs-over-an-earlier-build's-log", logsLeft);
  testing::ReportSoakCount("lookups-checked", lookups.load());
  testing::ReportSoakCount("lookups-failed-while-a-copy-was-written", failedDuringCopies.load());
  testing::ReportSoakCount("wrong-answers", findings.wrongCount);
}

}  // namespace
}  // namespace recordmanager
