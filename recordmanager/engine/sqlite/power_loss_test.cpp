// Butil's load and replacement cut by a power loss at every sync they make, with what was written
// since each file's last sync lost or torn: the file, opened again afterwards, holds the records
// from before or the records from after, never a mix, and Butil's check finds nothing wrong with
// it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "recordmanager/butil/butil.h"
#include "recordmanager/engine/sqlite/sqlite_engine.h"
#include "recordmanager/testing/loads_and_lookups.h"
#include "recordmanager/testing/power_loss_vfs.h"
#include "recordmanager/testing/test_daemon.h"

namespace recordmanager {
namespace {

using testing::PowerLoss;
using testing::PowerLossVfs;

// Records keyed "<prefix>NNNNN260109" for every `step`th N below `count`, filled with `fill`.
std::vector<Record> Records(char prefix, int count, int step, char fill) {
  std::vector<std::string> lines;
  char key[32];
  for (int i = 0; i < count; i += step) {
    std::snprintf(key, sizeof key, "%c%05d260109", prefix, i);
    lines.push_back(testing::RecordText(key, fill));
  }
  return testing::AsRecords(lines);
}

std::string Text(const std::vector<Record>& records) {
  std::string text;
  for (const Record& record : records) {
    text.append(record.begin(), record.end());
    text += '\n';
  }
  return text;
}

struct ButilRun {
  int exit = -1;
  std::string out;
  std::string err;
};

ButilRun RunButil(StorageEngine& engine, const std::vector<std::string>& arguments) {
  std::ostringstream out;
  std::ostringstream err;
  ButilRun run;
  run.exit = recordmanager::RunButil(arguments, {.engine = engine, .out = out, .err = err});
  run.out = out.str();
  run.err = err.str();
  return run;
}

// What `records` are, for a message: how many, from which key to which.
std::string Summary(const std::vector<Record>& records) {
  const auto key = [](const Record& record) {
    return std::string(record.begin(), record.begin() + kKeyLength);
  };
  return records.empty() ? "no records"
                         : std::to_string(records.size()) + " records, \"" + key(records.front()) +
                               "\" to \"" + key(records.back()) + "\"";
}

// Every record of the file at `path`, in key order, read through SQLite's own files.
std::vector<Record> Contents(const std::string& path) {
  auto engine = MakeSqliteEngine();
  std::unique_ptr<StorageFile> file;
  std::vector<Record> records;
  const Status open = engine->Open(path, OpenMode::kReadOnlyUse, file).status;
  EXPECT_EQ(open, kStatusSuccess) << path;
  if (open == kStatusSuccess) {
    EXPECT_EQ(file->Scan([&](const Record& record) {
      records.push_back(record);
      return true;
    }),
              kStatusSuccess);
  }
  return records;
}

// One of Butil's commands on a forecast file, from the files it starts from (a data file and
// what lies beside it) to the records it leaves.
struct Operation {
  std::string name;
  std::vector<std::string> arguments;
  std::vector<Record> before;
  std::vector<Record> after;
  std::vector<std::string> starting;  // suffixes of the files copied in: "" (the data), "-wal"
};

// Runs `operation` cut by a power loss of each kind at its first sync, its second and so on,
// until it makes fewer syncs than the one armed.
void CutAtEverySync(const Operation& operation, const testing::TemporaryDirectory& directory) {
  const std::string path = directory.File("data");
  const std::string start = directory.File("start");
  auto engine = MakeSqliteEngine(PowerLossVfs::Name());
  auto plain = MakeSqliteEngine();
  for (const PowerLoss loss : {PowerLoss::kDrop, PowerLoss::kTear}) {
    std::uint64_t syncs = 0;
    for (std::uint64_t nth = 1;; ++nth) {
      const std::string name = operation.name +
                               (loss == PowerLoss::kDrop ? ", writes lost" : ", writes torn") +
                               " at sync " + std::to_string(nth);
      SCOPED_TRACE(name);
      for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(path + suffix);
      }
      for (const std::string& suffix : operation.starting) {
        std::filesystem::copy_file(start + suffix, path + suffix);
      }
      PowerLossVfs::Arm(nth, loss);
      const ButilRun run = RunButil(*engine, operation.arguments);
      const bool lost = PowerLossVfs::PowerLost();
      syncs = PowerLossVfs::Syncs();
      PowerLossVfs::Arm(0, loss);
      // The files as the power loss left them, opened again.
      const ButilRun check = RunButil(*plain, {"-check", path});
      EXPECT_EQ(check.exit, 0) << check.err;
      const std::vector<Record> records = Contents(path);
      EXPECT_TRUE(records == operation.before || records == operation.after)
          << Summary(records) << ": neither " << Summary(operation.before) << " nor "
          << Summary(operation.after);
      if (run.exit == 0) {
        EXPECT_TRUE(records == operation.after)
            << "Butil said it was done, but the file holds " << Summary(records);
      }
      if (!lost) {
        EXPECT_EQ(run.exit, 0) << run.err;
        EXPECT_TRUE(records == operation.after) << Summary(records);
        break;
      }
      if (::testing::Test::HasFailure()) {
        return;
      }
    }
    EXPECT_GT(syncs, 0u) << operation.name << " makes no sync to lose power at";
  }
}

// What the disk holds of a file once the power goes at a sync: what was written before its last
// sync, and of what was written after, nothing or everything but the second half of the last
// sector written. Nothing reaches the file after.
TEST(PowerLossVfsTest, TheDiskHoldsWhatWasSyncedAndATornLastSector) {
  testing::TemporaryDirectory directory;
  sqlite3_vfs* vfs = sqlite3_vfs_find(PowerLossVfs::Name());
  ASSERT_NE(vfs, nullptr);
  for (const PowerLoss loss : {PowerLoss::kDrop, PowerLoss::kTear}) {
    // A database's name as SQLite passes it, followed by its parameters (none) and a zero byte.
    const std::string path = directory.File(loss == PowerLoss::kDrop ? "drop" : "tear");
    const std::string name = path + std::string(2, '\0');
    std::vector<std::max_align_t> storage(
        static_cast<std::size_t>(vfs->szOsFile) / sizeof(std::max_align_t) + 1);
    auto* file = reinterpret_cast<sqlite3_file*>(storage.data());
    PowerLossVfs::Arm(2, loss);
    int flags = 0;
    ASSERT_EQ(vfs->xOpen(vfs, name.c_str(), file,
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_DB, &flags),
              SQLITE_OK);
    const auto write = [&](char c, int amount, std::int64_t offset) {
      const std::string bytes(static_cast<std::size_t>(amount), c);
      return file->pMethods->xWrite(file, bytes.data(), amount, offset);
    };
    ASSERT_EQ(write('a', 1024, 0), SQLITE_OK);
    ASSERT_EQ(file->pMethods->xSync(file, SQLITE_SYNC_NORMAL), SQLITE_OK);
    // Over the second half of the synced bytes and beyond; then into the fourth sector and the
    // fifth, whose last write is the one torn.
    ASSERT_EQ(write('b', 1024, 512), SQLITE_OK);
    ASSERT_EQ(write('c', 100, 2000), SQLITE_OK);
    EXPECT_NE(file->pMethods->xSync(file, SQLITE_SYNC_NORMAL), SQLITE_OK);
    EXPECT_TRUE(PowerLossVfs::PowerLost());
    EXPECT_NE(write('d', 10, 0), SQLITE_OK);
    file->pMethods->xClose(file);
    PowerLossVfs::Arm(0, loss);
    const std::string torn = std::string(512, 'a') + std::string(1024, 'b') +
                             std::string(2000 - 1536, '\0') + std::string(48 + 26, 'c');
    EXPECT_EQ(testing::ReadText(path), loss == PowerLoss::kDrop ? std::string(1024, 'a') : torn);
  }
}

class PowerLossTest : public ::testing::Test {
 protected:
  // A file of 300 records, and 300 more in a text.
  std::vector<Record> before_ = Records('S', 600, 2, 'a');
  std::vector<Record> added_ = Records('T', 300, 1, 'b');
  testing::TemporaryDirectory directory_;
  const std::string start_ = directory_.File("start");
  const std::string text_ = directory_.File("in.txt");

  void SetUp() override {
    testing::MakeForecastFile(start_, before_);
    std::ofstream(text_, std::ios::binary) << Text(added_);
  }
  // The records of the file and of the text, in key order.
  std::vector<Record> Both() const {
    std::vector<Record> both = before_;
    both.insert(both.end(), added_.begin(), added_.end());
    std::sort(both.begin(), both.end());
    return both;
  }
};

TEST_F(PowerLossTest, ALoadLeavesTheOldRecordsOrTheNew) {
  CutAtEverySync({.name = "a load",
                  .arguments = {"-load", text_, directory_.File("data")},
                  .before = before_,
                  .after = Both(),
                  .starting = {""}},
                 directory_);
}

TEST_F(PowerLossTest, AReplacementLeavesTheOldRecordsOrTheNew) {
  CutAtEverySync({.name = "a replacement",
                  .arguments = {"-replace", text_, directory_.File("data")},
                  .before = before_,
                  .after = added_,
                  .starting = {""}},
                 directory_);
}

// A load into a file of an earlier build whose own log holds a load that had committed (one of
// those builds killed before it gave its log back): the new file holds them all, or the file and
// its log stand as they were.
TEST_F(PowerLossTest, ALoadIntoAFileOfAnEarlierBuildLeavesItsRecordsOrTheNew) {
  const std::vector<Record> inLog = Records('U', 100, 1, 'c');
  std::filesystem::remove(start_);
  testing::MakeEarlierBuildFile(start_, before_, inLog);
  std::vector<Record> held = before_;
  held.insert(held.end(), inLog.begin(), inLog.end());
  std::sort(held.begin(), held.end());
  std::vector<Record> after = held;
  after.insert(after.end(), added_.begin(), added_.end());
  std::sort(after.begin(), after.end());
  CutAtEverySync({.name = "a load into a file of an earlier build",
                  .arguments = {"-load", text_, directory_.File("data")},
                  .before = held,
                  .after = after,
                  .starting = {"", "-wal"}},
                 directory_);
}

}  // namespace
}  // namespace recordmanager
