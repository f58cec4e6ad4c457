// The copies of sets kept for lookups, against a real server of their own: a current copy answers
// with the server stopped; every write reaches it (notified, or not); it is not used while it
// cannot be trusted (a server killed or stopped), nor for a set it cannot hold whole (a damaged
// record, too many records); sessions share one copy while it is read again under them.
#include "recordmanager/engine/postgresql/set_copy.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "recordmanager/engine/postgresql/postgres_engine.h"
#include "recordmanager/engine/postgresql/server_format.h"
#include "recordmanager/engine/record_checksum.h"
#include "recordmanager/testing/postgres_server.h"
#include "recordmanager/testing/test_daemon.h"

namespace recordmanager {
namespace {

using testing::MakeRecord;
using testing::PointersTo;
using Clock = std::chrono::steady_clock;
namespace format = postgresql::format;

Key KeyOf(const std::string& text) {
  Key key{};
  const Record record = MakeRecord(text);
  std::copy_n(record.begin(), kKeyLength, key.begin());
  return key;
}

// The week of `date`: one record for each of `symbols` (of 6 letters), filled with `fill`.
std::vector<Record> Week(const std::vector<std::string>& symbols, const std::string& date,
                         char fill) {
  std::vector<Record> records;
  for (const std::string& symbol : symbols) {
    records.push_back(MakeRecord(symbol + date, fill));
  }
  return records;
}

const std::vector<std::string> kSymbols = {"AAA   ", "BBB   ", "CCC   "};

// Short bounds, so that a call on a stopped server comes back soon.
constexpr ServerLimits kLimits{.answerLimit = std::chrono::milliseconds(1000),
                               .hostLimit = std::chrono::milliseconds(500)};
// Copies from the first open, and a short time to be read again whole.
constexpr CopySettings kCopies{.keep = true,
                               .mostRecords = 1000,
                               .busyLookups = 0,
                               .letGoAfter = std::chrono::minutes(1),
                               .lookEvery = std::chrono::milliseconds(1000),
                               .readAgainAfter = std::chrono::milliseconds(3000)};

class PostgresCopyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string programs = testing::PostgresProgramDirectory();
    if (!programs.empty()) {
      server_ = new testing::PostgresServer(programs);
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) {
      GTEST_SKIP() << "no PostgreSQL server programs (initdb, pg_ctl, postgres) are installed";
    }
  }
  void TearDown() override {
    if (server_ != nullptr) {
      server_->Resume();
    }
  }

  // A link to a new set `set` holding `records`, made and loaded by a writer as Butil's.
  std::string Loaded(const std::string& set, const std::vector<Record>& records) {
    std::string path = directory_.File(set);
    testing::WriteLinkFile(path, {.conninfo = server_->ConnectionString(), .set = set});
    bool created = false;
    EXPECT_TRUE(AttachSet({.conninfo = server_->ConnectionString(), .set = set}, {}, created).ok());
    Write(path, records, true);
    return path;
  }

  // Butil's -replace (or -load) of `records` into the set of the link at `path`.
  void Write(const std::string& path, const std::vector<Record>& records, bool replace) {
    std::unique_ptr<StorageFile> file;
    ASSERT_EQ(writer_->Open(path, OpenMode::kMaintenance, file).status, kStatusSuccess);
    std::size_t failed = 0;
    const std::vector<const Record*> pointers = PointersTo(records);
    ASSERT_TRUE(replace ? file->ReplaceAll(pointers, failed, {}).ok()
                        : file->InsertAll(pointers, failed, {}).ok());
  }

  std::unique_ptr<StorageFile> OpenToRead(const std::string& path) {
    std::unique_ptr<StorageFile> file;
    EXPECT_EQ(engine_->Open(path, OpenMode::kReadOnlyUse, file).status, kStatusSuccess) << path;
    return file;
  }

  static bool Copied(StorageFile& file) {
    return testing::AnswersFromCopyWithin(file, std::chrono::seconds(10));
  }

  // A lookup of `key`'s latest record: its status, and the record in `record`.
  static Status Find(StorageFile& file, const std::string& key, Record& record) {
    record = {};
    return file.GetLessThanOrEqual(KeyOf(key), record);
  }

  // A lookup made while the server is stopped: only a copy can answer it with a record.
  static Status FindWithServerStopped(StorageFile& file, const std::string& key, Record& record) {
    server_->Pause();
    const Status status = Find(file, key, record);
    server_->Resume();
    return status;
  }

  // Runs `sql` on the server in one transaction, as a client other than the engine.
  static void Execute(const std::string& sql) {
    ASSERT_EQ(server_->Execute("BEGIN; " + sql + "; COMMIT"), "") << sql;
  }

  // The SQL clause naming the set `set`'s records.
  static std::string OfSet(const std::string& set) {
    return std::string("set_id = (SELECT set_id FROM ") + format::kSetsTable +
           " WHERE set_name = '" + set + "')";
  }

  static testing::PostgresServer* server_;
  testing::TemporaryDirectory directory_;
  std::unique_ptr<StorageEngine> writer_ = MakePostgresEngine();
  std::unique_ptr<StorageEngine> engine_ = MakePostgresEngine(kLimits, kCopies);
};

testing::PostgresServer* PostgresCopyTest::server_ = nullptr;

// A current copy answers with the server stopped. Each replacement and load reaches it through
// its notification: every lookup after the write shows the week before or the new one, whole,
// and the new one once the notification is in (before the copy is read again, from the server);
// then the copy read again holds it.
TEST_F(PostgresCopyTest, ACurrentCopyAnswersWithoutItsServerAndEachWriteReachesIt) {
  const std::string path = Loaded("notified", Week(kSymbols, "260101", 'a'));
  // Looks a minute apart: only the notification can tell the copy of a write.
  const std::unique_ptr<StorageEngine> engine = MakePostgresEngine(
      kLimits, {.keep = true, .busyLookups = 0, .lookEvery = std::chrono::minutes(1)});
  std::unique_ptr<StorageFile> file;
  ASSERT_EQ(engine->Open(path, OpenMode::kReadOnlyUse, file).status, kStatusSuccess);
  ASSERT_TRUE(Copied(*file));
  Record record{};
  ASSERT_EQ(FindWithServerStopped(*file, "BBB   999999", record), kStatusSuccess);
  EXPECT_EQ(record, MakeRecord("BBB   260101", 'a'));
  ASSERT_EQ(Find(*file, "AAA   000000", record), kStatusKeyNotFound);

  const struct {
    const char* date;
    char fill;
    bool replace;
  } writes[] = {{"260108", 'b', true}, {"260115", 'c', false}, {"260122", 'd', true}};
  const char* before = "260101";
  char beforeFill = 'a';
  for (const auto& write : writes) {
    SCOPED_TRACE(write.date);
    Write(path, Week(kSymbols, write.date, write.fill), write.replace);
    const Record older = MakeRecord(std::string("CCC   ") + before, beforeFill);
    const Record newer = MakeRecord(std::string("CCC   ") + write.date, write.fill);
    const Clock::time_point until = Clock::now() + std::chrono::seconds(1);
    bool seen = false;
    while (!seen && Clock::now() < until) {
      ASSERT_EQ(Find(*file, "CCC   999999", record), kStatusSuccess);
      ASSERT_TRUE(record == older || record == newer);
      seen = record == newer;
    }
    EXPECT_TRUE(seen);
    ASSERT_TRUE(Copied(*file));
    ASSERT_EQ(FindWithServerStopped(*file, "CCC   999999", record), kStatusSuccess);
    EXPECT_EQ(record, newer);
    before = write.date;
    beforeFill = write.fill;
  }
}

// A write that sends no notification: one of an earlier build, which writes its update note in
// its transaction, reaches the copy at the copy's next look at the set; one by hand that leaves
// the set's row as it was, when the copy is read again whole. A record changed there without its
// checksum is then no copy's: its lookups go to the server, which refuses the record (32).
TEST_F(PostgresCopyTest, AWriteThatSendsNoNotificationReachesTheCopyWithinItsBound) {
  const std::string path = Loaded("silent", Week(kSymbols, "260101", 'a'));
  const std::unique_ptr<StorageFile> file = OpenToRead(path);
  ASSERT_TRUE(Copied(*file));

  const Record added = MakeRecord("BBB   260108", 'e');
  std::string bytes;
  for (const std::uint8_t byte : added) {
    char hex[3];
    std::snprintf(hex, sizeof(hex), "%02x", byte);
    bytes += hex;
  }
  const std::string record = "'\\x" + bytes + "'::bytea";
  const std::string id = "(SELECT set_id FROM forecast_sets WHERE set_name = 'silent')";
  Execute(std::string("INSERT INTO ") + format::kRecordsTable + " VALUES (" + id + ", substring(" +
          record + " from 1 for 12), " + record + ", " + std::to_string(RecordChecksum(added)) +
          "); UPDATE " + format::kSetsTable +
          " SET update_kind = 0, updated_at = 1, update_records = 1 WHERE set_name = 'silent'");
  const Clock::time_point written = Clock::now();
  Record found{};
  while (Find(*file, "BBB   999999", found) == kStatusSuccess && found != added &&
         Clock::now() < written + std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(found, added);
  EXPECT_LT(Clock::now() - written, kCopies.lookEvery + std::chrono::milliseconds(1500));

  Execute(std::string("UPDATE ") + format::kRecordsTable +
          " SET record = overlay(record placing '#'::bytea from 50)"
          " WHERE record_key = 'CCC   260101'::bytea AND " +
          OfSet("silent"));
  const Clock::time_point changed = Clock::now();
  Status status = kStatusSuccess;
  while ((status = Find(*file, "CCC   999999", found)) == kStatusSuccess &&
         Clock::now() < changed + std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, kStatusFileCorrupt);
  EXPECT_LT(Clock::now() - changed, kCopies.readAgainAfter + std::chrono::milliseconds(1500));
  EXPECT_EQ(Find(*file, "AAA   999999", found), kStatusSuccess);
  EXPECT_FALSE(testing::AnswersFromCopyWithin(*file, kCopies.lookEvery * 2));
}

// A server killed sends lookups to it at once (39 while it is down); one stopped is trusted until
// the copy's next look goes unanswered, then not; each comes back as a copy once the server
// answers again.
TEST_F(PostgresCopyTest, ACopyIsNotTrustedOnceItsServerIsGoneOrStopped) {
  const std::vector<Record> week = Week(kSymbols, "260101", 'a');
  const std::string path = Loaded("outage", week);
  const std::unique_ptr<StorageFile> file = OpenToRead(path);
  ASSERT_TRUE(Copied(*file));
  Record record{};

  server_->Kill();
  EXPECT_EQ(Find(*file, "AAA   999999", record), kStatusServerUnreachable);
  server_->Restart();
  ASSERT_TRUE(Copied(*file));
  ASSERT_EQ(Find(*file, "AAA   999999", record), kStatusSuccess);
  EXPECT_EQ(record, week[0]);

  server_->Pause();
  const Clock::time_point stopped = Clock::now();
  EXPECT_EQ(Find(*file, "AAA   999999", record), kStatusSuccess);
  std::this_thread::sleep_for(kCopies.lookEvery + std::chrono::milliseconds(300));
  EXPECT_EQ(Find(*file, "BBB   999999", record), kStatusServerUnreachable);
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(5));
  server_->Resume();
  ASSERT_TRUE(Copied(*file));
  ASSERT_EQ(FindWithServerStopped(*file, "CCC   999999", record), kStatusSuccess);
  EXPECT_EQ(record, week[2]);
}

// No copy is made of a set it could not hold whole: more records than a copy holds, a record
// that does not match its checksum. Its lookups are the server's, and a copy comes once a
// replacement makes the set one that can be.
TEST_F(PostgresCopyTest, ASetThatCannotBeCopiedWholeIsReadFromTheServer) {
  const std::unique_ptr<StorageEngine> small =
      MakePostgresEngine(kLimits, {.keep = true, .mostRecords = 2, .busyLookups = 0});
  const std::string large = Loaded("large", Week(kSymbols, "260101", 'a'));
  std::unique_ptr<StorageFile> file;
  ASSERT_EQ(small->Open(large, OpenMode::kReadOnlyUse, file).status, kStatusSuccess);
  EXPECT_FALSE(testing::AnswersFromCopyWithin(*file, std::chrono::seconds(2)));
  Record record{};
  EXPECT_EQ(Find(*file, "CCC   999999", record), kStatusSuccess);
  EXPECT_EQ(record, MakeRecord("CCC   260101", 'a'));
  Write(large, Week({"AAA   ", "BBB   "}, "260108", 'b'), true);
  EXPECT_TRUE(Copied(*file));

  const std::string damaged = Loaded("damaged", Week(kSymbols, "260101", 'a'));
  Execute(std::string("UPDATE ") + format::kRecordsTable +
          " SET checksum = checksum + 1 WHERE record_key = 'BBB   260101'::bytea AND " +
          OfSet("damaged"));
  file = OpenToRead(damaged);
  EXPECT_FALSE(testing::AnswersFromCopyWithin(*file, std::chrono::seconds(2)));
  EXPECT_EQ(Find(*file, "BBB   999999", record), kStatusFileCorrupt);
  EXPECT_EQ(Find(*file, "CCC   999999", record), kStatusSuccess);
  Write(damaged, Week(kSymbols, "260108", 'b'), true);
  EXPECT_TRUE(Copied(*file));
  EXPECT_EQ(FindWithServerStopped(*file, "BBB   999999", record), kStatusSuccess);
  EXPECT_EQ(record, MakeRecord("BBB   260108", 'b'));
}

// A set looked up at a slow pace gets no copy, and no connection for one; a burst of lookups gets
// it one, and once the lookups stop, the copy and its connection go after the quiet time.
TEST_F(PostgresCopyTest, ASetIsCopiedOnlyWhileItIsBusy) {
  const std::string path = Loaded("busy", Week(kSymbols, "260101", 'a'));
  const CopySettings settings{.keep = true,
                              .busyLookups = 200,
                              .letGoAfter = std::chrono::seconds(2),
                              .lookEvery = std::chrono::milliseconds(250)};
  const std::unique_ptr<StorageEngine> engine = MakePostgresEngine(kLimits, settings);
  std::unique_ptr<StorageFile> file;
  ASSERT_EQ(engine->Open(path, OpenMode::kReadOnlyUse, file).status, kStatusSuccess);
  const auto keepers = [] {
    return server_->Query(
        "SELECT count(*) FROM pg_stat_activity"
        " WHERE application_name = 'forecast record manager copy'");
  };
  Record record{};
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(Find(*file, "AAA   999999", record), kStatusSuccess);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_FALSE(testing::AnswersFromCopyWithin(*file, std::chrono::milliseconds(500)));
  EXPECT_EQ(keepers(), "0");

  const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
  while (!testing::AnswersFromCopyWithin(*file, std::chrono::milliseconds(0)) &&
         Clock::now() < until) {
    ASSERT_EQ(Find(*file, "BBB   999999", record), kStatusSuccess);
  }
  ASSERT_TRUE(testing::AnswersFromCopyWithin(*file, std::chrono::milliseconds(0)));
  EXPECT_EQ(keepers(), "1");
  std::this_thread::sleep_for(settings.letGoAfter + settings.lookEvery * 3);
  EXPECT_FALSE(testing::AnswersFromCopyWithin(*file, std::chrono::milliseconds(0)));
  EXPECT_EQ(keepers(), "0");
  ASSERT_EQ(Find(*file, "CCC   999999", record), kStatusSuccess);
  EXPECT_EQ(record, MakeRecord("CCC   260101", 'a'));
}

// Sessions on threads of their own share one copy while writes make it be read again under
// them: every lookup gives a record of a week the set held, whole, and once the writes end
// every session sees the last.
TEST_F(PostgresCopyTest, SessionsShareOneCopyWhileItIsReadAgain) {
  std::vector<std::string> symbols;
  for (std::size_t i = 0; i < 200; ++i) {
    symbols.push_back(testing::ScatteredSymbol(i));
  }
  const auto dateOf = [](int week) { return "260" + std::to_string(1000 + week).substr(1); };
  const std::string path = Loaded("shared", Week(symbols, dateOf(0), 'a'));
  constexpr int kSessions = 6;
  constexpr int kWrites = 8;
  std::vector<std::unique_ptr<StorageFile>> files;
  for (int i = 0; i < kSessions; ++i) {
    files.push_back(OpenToRead(path));
  }
  ASSERT_TRUE(Copied(*files[0]));
  std::atomic<bool> writing{true};
  std::atomic<int> wrong{0};
  std::atomic<int> wrongLast{0};
  {
    std::vector<std::jthread> sessions;
    for (int i = 0; i < kSessions; ++i) {
      sessions.emplace_back([&, i] {
        StorageFile& file = *files[static_cast<std::size_t>(i)];
        std::size_t at = static_cast<std::size_t>(i);
        Record record{};
        const auto lookup = [&] {
          const std::string& symbol = symbols[at++ % symbols.size()];
          if (Find(file, symbol + "999999", record) != kStatusSuccess) {
            return -1;
          }
          // The week from the record's date; the record must be that week's, whole.
          const std::string key(record.begin(), record.begin() + kKeyLength);
          const int week = std::stoi(key.substr(9, 3));
          return key.substr(0, 6) == symbol &&
                         record == MakeRecord(key, static_cast<char>('a' + week % 26))
                     ? week
                     : -1;
        };
        while (writing.load()) {
          if (lookup() < 0) {
            ++wrong;
          }
        }
        const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
        while (lookup() != kWrites && Clock::now() < until) {
        }
        if (lookup() != kWrites) {
          ++wrongLast;
        }
      });
    }
    for (int week = 1; week <= kWrites; ++week) {
      Write(path, Week(symbols, dateOf(week), static_cast<char>('a' + week % 26)), true);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    writing.store(false);
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(wrongLast.load(), 0);
}

}  // namespace
}  // namespace recordmanager
