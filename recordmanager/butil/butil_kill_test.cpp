// A load killed at every step it takes on its files: Butil -load runs in a child process over a
// VFS that counts the calls that can change a file or its locks (opens, writes, syncs,
// truncations, locks, the shared memory's locks and barriers, closes, deletions) and stops the
// child before a chosen one, where it is killed. After each kill the file holds exactly the
// records it held before the load or exactly those after it, the steps before the commit
// leaving the old records and every step after it the new ones; the daemon reads it, and the
// next load goes in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recordmanager/butil/butil.h"
#include "recordmanager/engine/sqlite/sqlite_engine.h"
#include "recordmanager/testing/loads_and_lookups.h"
#include "recordmanager/testing/pass_through_vfs.h"
#include "recordmanager/testing/soak.h"
#include "recordmanager/testing/test_daemon.h"

namespace recordmanager {
namespace {

// The stepping VFS, set up in the child only.
namespace steps {

std::uint64_t taken = 0;
std::uint64_t stopAt = 0;  // 0: never
int tell = -1;             // where the child says it has stopped

// One step; at the chosen one the child says so and waits for its end.
void Step() {
  if (++taken == stopAt) {
    [[maybe_unused]] const ssize_t n = ::write(tell, "s", 1);
    for (;;) {
      ::pause();
    }
  }
}

// Every call that can change a file or its locks is a step; reads are not.
int Before(testing::FileOperation operation) {
  using enum testing::FileOperation;
  switch (operation) {
    case kOpen:
    case kDelete:
    case kClose:
    case kWrite:
    case kTruncate:
    case kSync:
    case kLock:
    case kUnlock:
    case kShmMap:
    case kShmLock:
    case kShmBarrier:
    case kShmUnmap:
      Step();
      break;
    case kRead:
    case kFetch:
      break;
  }
  return SQLITE_OK;
}

// Makes the stepping VFS the default, over the one that was.
void Install() {
  testing::RegisterPassThroughVfs({.name = "steps", .before = Before, .makeDefault = true});
}

}  // namespace steps

using testing::Caller;
using testing::RecordText;

std::string Key(char first, int i) {
  char key[32];
  std::snprintf(key, sizeof key, "%c%05d260109", first, i);
  return key;
}

std::vector<std::string> FileRecords(const std::string& path) {
  auto engine = MakeSqliteEngine();
  std::unique_ptr<StorageFile> file;
  std::vector<std::string> records;
  if (engine->Open(path, OpenMode::kReadOnlyUse, file).status != kStatusSuccess ||
      file->Scan([&](const Record& record) {
        records.emplace_back(record.begin(), record.end());
        return true;
      }) != kStatusSuccess) {
    records = {"(unreadable)"};
  }
  return records;
}

std::string IntegrityCheck(const std::string& path) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return result;
}

int Butil(std::vector<std::string> arguments) {
  auto engine = MakeSqliteEngine();
  std::ostringstream out;
  std::ostringstream err;
  return RunButil(arguments, {.engine = *engine, .out = out, .err = err});
}

// How a load run to step `stopAt` ended.
struct Stopped {
  bool stopped = false;     // it reached the step and was killed there
  std::uint64_t steps = 0;  // when it ran to its end: how many steps it took
  int exitCode = -1;        // and its exit code
};

// Runs Butil -load `text` `data` in a child over the stepping VFS; kills it at step `stopAt`
// (0: never). After the load the child takes one more step, the moment after the load and
// before the process ends.
Stopped LoadUntil(std::uint64_t stopAt, const std::string& text, const std::string& data) {
  int fds[2];
  Stopped result;
  if (::pipe(fds) != 0) {
    return result;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    steps::tell = fds[1];
    steps::stopAt = stopAt;
    steps::Install();
    const int code = Butil({"-load", text, data});
    steps::Step();
    const std::uint64_t report[2] = {steps::taken, static_cast<std::uint64_t>(code)};
    [[maybe_unused]] const ssize_t n = ::write(fds[1], report, sizeof report);
    ::_exit(0);
  }
  ::close(fds[1]);
  if (child < 0) {
    ::close(fds[0]);
    return result;
  }
  std::uint64_t report[2] = {0, 0};
  char* at = reinterpret_cast<char*>(report);
  std::size_t got = 0;
  ssize_t n = 0;
  while (got < sizeof report && (n = ::read(fds[0], at + got, sizeof report - got)) > 0) {
    got += static_cast<std::size_t>(n);
    if (got == 1 && at[0] == 's') {
      result.stopped = true;
      break;
    }
  }
  ::close(fds[0]);
  if (result.stopped) {
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!result.stopped && got == sizeof report && WIFEXITED(status)) {
    result.steps = report[0];
    result.exitCode = static_cast<int>(report[1]);
  }
  return result;
}

class ButilKillTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(daemon_.pid(), 0) << "Btrieve did not load"; }

  // When the daemon has the file open: from before the load (so that its view of the file's log
  // is live while the load is killed), or from after the kill.
  enum class Reading { kDuringTheLoad, kAfterTheKill };

  // The daemon's session lets go of its snapshot, as it does between a viewer's lookups: a load
  // that gives its log back beside a snapshot tries again until the snapshot goes, so the steps
  // it takes would depend on that moment.
  static void LetTheSessionIdle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(kIdleAfterMs + 20));
  }

  // A file of `oldCount` records (even numbers) takes a load of `newCount` records (the odd
  // numbers from 1, in the order `seed` shuffles them), killed at each of its steps in turn.
  void KillAtEveryStep(int oldCount, int newCount, std::uint32_t seed, Reading reading) {
    SCOPED_TRACE(std::to_string(oldCount) + " records, a load of " + std::to_string(newCount) +
                 ", order " + std::to_string(seed) +
                 (reading == Reading::kDuringTheLoad ? ", read during the load" : ""));
    const std::string round = std::to_string(++rounds_);
    std::vector<Record> oldRecords;
    std::vector<std::string> oldTexts;
    std::vector<std::string> newTexts;
    for (int i = 0; i < oldCount; ++i) {
      oldTexts.push_back(RecordText(Key('K', 2 * i), 'o'));
      Record record{};
      std::copy(oldTexts.back().begin(), oldTexts.back().end(), record.begin());
      oldRecords.push_back(record);
    }
    for (int i = 0; i < newCount; ++i) {
      newTexts.push_back(RecordText(Key('K', 2 * i + 1), 'n'));
    }
    const std::string original = files_.File("original" + round);
    testing::MakeForecastFile(original, oldRecords);
    const std::string text = files_.File("load" + round + ".txt");
    {
      std::vector<std::string> shuffled = newTexts;
      std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(seed));
      std::ofstream out(text, std::ios::binary);
      for (const std::string& line : shuffled) {
        out << line << '\n';
      }
    }
    std::vector<std::string> after = oldTexts;
    after.insert(after.end(), newTexts.begin(), newTexts.end());
    std::sort(after.begin(), after.end());
    const std::string next = files_.File("next.txt");
    const std::string nextRecord = RecordText("ZNEXT 260109", 'z');
    std::ofstream(next, std::ios::binary) << nextRecord << '\n';
    // A search between the old records that finds a new one once the load is in.
    const int middle = (newCount - 1) / 2;
    const std::string search = Key('K', 2 * middle + 1);
    const std::string foundBefore = Key('K', 2 * std::min(middle, oldCount - 1));

    // The load run to its end, to count its steps (which depend on whether others have the
    // file open).
    const std::string data = files_.File("data" + round);
    std::filesystem::copy_file(original, data);
    Caller caller;
    if (reading == Reading::kDuringTheLoad) {
      ASSERT_EQ(caller.Open(data), kStatusSuccess);
      ASSERT_EQ(caller.Find(search), kStatusSuccess);
      LetTheSessionIdle();
    }
    const Stopped whole = LoadUntil(0, text, data);
    if (reading == Reading::kDuringTheLoad) {
      ASSERT_EQ(caller.Close(), kStatusSuccess);
    }
    ASSERT_FALSE(whole.stopped);
    ASSERT_EQ(whole.exitCode, 0);
    ASSERT_EQ(FileRecords(data), after);
    ASSERT_GT(whole.steps, 10u);

    std::uint64_t killedOld = 0;
    std::uint64_t killedNew = 0;
    for (std::uint64_t step = 1; step <= whole.steps; ++step) {
      SCOPED_TRACE("killed at step " + std::to_string(step) + " of " + std::to_string(whole.steps));
      std::filesystem::remove(data);
      std::filesystem::remove(data + "-wal");
      std::filesystem::remove(data + "-shm");
      std::filesystem::copy_file(original, data);
      if (reading == Reading::kDuringTheLoad) {
        ASSERT_EQ(caller.Open(data), kStatusSuccess);
        ASSERT_EQ(caller.Find(search), kStatusSuccess);
        ASSERT_EQ(caller.Found(), foundBefore);
        LetTheSessionIdle();
      }
      const Stopped run = LoadUntil(step, text, data);
      ASSERT_TRUE(run.stopped) << "the load took fewer steps than the first time";
      const std::vector<std::string> held = FileRecords(data);
      const bool isNew = held == after;
      ASSERT_TRUE(isNew || held == oldTexts) << held.size() << " records, neither before nor after";
      // Once the load has committed, every later step leaves it committed.
      ASSERT_FALSE(killedNew > 0 && !isNew) << "the old records after the new ones";
      ++(isNew ? killedNew : killedOld);
      EXPECT_EQ(IntegrityCheck(data), "ok");

      // The daemon reads what the file holds; the next load goes in, and the daemon sees it.
      if (reading == Reading::kAfterTheKill) {
        ASSERT_EQ(caller.Open(data), kStatusSuccess);
      }
      ASSERT_EQ(caller.Find(search), kStatusSuccess);
      EXPECT_EQ(caller.Found(), isNew ? search : foundBefore);
      ASSERT_EQ(Butil({"-load", next, data}), 0);
      ASSERT_EQ(caller.Find("ZNEXT 999999"), kStatusSuccess);
      EXPECT_EQ(std::string(caller.record.begin(), caller.record.end()), nextRecord);
      ASSERT_EQ(caller.Close(), kStatusSuccess);
      // The file holds what was read after the kill and the next record, and still does once
      // nobody has it open (when the next program to open it rebuilds its log's index).
      std::vector<std::string> withNext = held;
      withNext.push_back(nextRecord);
      std::sort(withNext.begin(), withNext.end());
      EXPECT_TRUE(FileRecords(data) == withNext) << "the next load changed more than its record";
    }
    // The first step leaves the old records, the last (after the load) the new.
    EXPECT_GT(killedOld, 0u);
    EXPECT_GT(killedNew, 0u);
    killed_ += whole.steps;
    killedOld_ += killedOld;
    killedNew_ += killedNew;
    std::filesystem::remove(data);
    std::filesystem::remove(original);
  }

  void ReportCounts() const {
    testing::ReportSoakCount("step-kills", killed_);
    testing::ReportSoakCount("step-kills-leaving-the-old-records", killedOld_);
    testing::ReportSoakCount("step-kills-leaving-the-new-records", killedNew_);
  }

  testing::TemporaryDirectory files_;
  testing::ProgramDaemon daemon_{BTRIEVE_PATH};
  int rounds_ = 0;
  std::uint64_t killed_ = 0;
  std::uint64_t killedOld_ = 0;
  std::uint64_t killedNew_ = 0;
};

TEST_F(ButilKillTest, KilledAtAnyStepALoadLeavesTheOldRecordsOrTheNew) {
  using enum Reading;
  struct Case {
    int oldCount;
    int newCount;
    Reading reading;
  };
  // A load of one record into a file of one; a load of a few pages of records between as
  // many; each with the file open in the daemon from after the kill and from before the load.
  // (A soak adds loads of every size.)
  for (const Case c : {Case{1, 1, kAfterTheKill}, Case{120, 120, kAfterTheKill},
                       Case{1, 1, kDuringTheLoad}, Case{40, 40, kDuringTheLoad}}) {
    KillAtEveryStep(c.oldCount, c.newCount, 7, c.reading);
    if (HasFatalFailure()) {
      return;
    }
  }
  // A soak goes on with loads of random sizes in random orders.
  if (testing::Soaking()) {
    const std::uint64_t seed = testing::SoakSeed();
    SCOPED_TRACE("SOAK_SEED=" + std::to_string(seed));
    std::mt19937_64 random(seed);
    const auto end = std::chrono::steady_clock::now() + testing::SoakDuration({});
    while (std::chrono::steady_clock::now() < end && !HasFatalFailure()) {
      KillAtEveryStep(1 + static_cast<int>(random() % 2000), 1 + static_cast<int>(random() % 2000),
                      static_cast<std::uint32_t>(random()),
                      random() % 2 == 0 ? kDuringTheLoad : kAfterTheKill);
    }
  }
  ReportCounts();
}

}  // namespace
}  // namespace recordmanager
