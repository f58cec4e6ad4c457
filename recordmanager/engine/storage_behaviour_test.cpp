// What every storage engine's files do, whatever stores them: one table of behaviours, run
// against each engine through a small factory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "recordmanager/engine/postgresql/postgres_engine.h"
#include "recordmanager/engine/sqlite/sqlite_engine.h"
#include "recordmanager/engine/storage_engine.h"
#include "recordmanager/testing/memory_engine.h"
#include "recordmanager/testing/postgres_server.h"
#include "recordmanager/testing/test_daemon.h"

namespace recordmanager {
namespace {

using testing::MakeRecord;
using testing::PointersTo;

// An engine under test and where its files go.
class Files {
 public:
  virtual ~Files() = default;
  virtual StorageEngine& engine() = 0;
  // The path of the file called `name`, which no file has yet.
  virtual std::string PathOf(const std::string& name) = 0;
  // Makes an empty file at `path` as the engine's users make one.
  virtual Status Create(const std::string& path) { return engine().Create(path); }
};

class SqliteFiles final : public Files {
 public:
  StorageEngine& engine() override { return *engine_; }
  std::string PathOf(const std::string& name) override { return directory_.File(name); }

 private:
  std::unique_ptr<StorageEngine> engine_ = MakeSqliteEngine();
  testing::TemporaryDirectory directory_;
};

class MemoryFiles final : public Files {
 public:
  StorageEngine& engine() override { return engine_; }
  std::string PathOf(const std::string& name) override { return name; }

 private:
  testing::MemoryEngine engine_;
};

// The server every PostgreSQL case of the suite shares, started by the first that needs it.
std::unique_ptr<testing::PostgresServer>& SharedServer() {
  static std::unique_ptr<testing::PostgresServer> server;
  return server;
}

// Files are links in a temporary directory, each to a set of its own on the shared server, made
// as Butil makes a link: the link written, then its set attached.
class PostgresFiles final : public Files {
 public:
  explicit PostgresFiles(const testing::PostgresServer& server) : server_(server) {}
  StorageEngine& engine() override { return *engine_; }
  std::string PathOf(const std::string& name) override { return directory_.File(name); }
  Status Create(const std::string& path) override {
    if (::access(path.c_str(), F_OK) == 0) {
      return kStatusFileExists;
    }
    // Sets of every test share the server: each is named after its test and file.
    const link::Link link{
        .conninfo = server_.ConnectionString(),
        .set = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" +
               link::DefaultSetName(path)};
    testing::WriteLinkFile(path, link);
    bool created = false;
    const Outcome attached = AttachSet(link, {}, created);
    EXPECT_TRUE(created) << link.set;
    return attached.status;
  }

 private:
  const testing::PostgresServer& server_;
  std::unique_ptr<StorageEngine> engine_ = MakePostgresEngine();
  testing::TemporaryDirectory directory_;
};

// The PostgreSQL case's files, on the suite's server; none when no server programs are
// installed, and the test is skipped.
std::unique_ptr<Files> MakePostgresFiles() {
  std::unique_ptr<testing::PostgresServer>& server = SharedServer();
  if (server == nullptr) {
    const std::string programs = testing::PostgresProgramDirectory();
    if (programs.empty()) {
      return nullptr;
    }
    server = std::make_unique<testing::PostgresServer>(programs);
  }
  return std::make_unique<PostgresFiles>(*server);
}

struct EngineCase {
  const char* name;
  std::function<std::unique_ptr<Files>()> make;
};

void PrintTo(const EngineCase& engine, std::ostream* out) {
  *out << engine.name;
}

Key KeyOf(const Record& record) {
  Key key{};
  std::copy_n(record.begin(), kKeyLength, key.begin());
  return key;
}

std::string KeyText(const Key& key) {
  return std::string(key.begin(), key.end());
}

// The key just after `key` in byte order, and the key just before it (every key has both but
// twelve 0xff bytes and twelve zero bytes, which the records here never have).
Key After(Key key) {
  for (std::size_t i = kKeyLength; i-- > 0;) {
    if (++key[i] != 0) {
      break;
    }
  }
  return key;
}
Key Before(Key key) {
  for (std::size_t i = kKeyLength; i-- > 0;) {
    if (key[i]-- != 0) {
      break;
    }
  }
  return key;
}

class StorageBehaviourTest : public ::testing::TestWithParam<EngineCase> {
 protected:
  static void TearDownTestSuite() { SharedServer().reset(); }

  void SetUp() override {
    if (files_ == nullptr) {
      GTEST_SKIP() << "no PostgreSQL server programs (initdb, pg_ctl, postgres) are installed";
    }
  }

  // Makes an empty file called `name` and opens it for maintenance.
  std::unique_ptr<StorageFile> MakeEmpty(const std::string& name) {
    std::unique_ptr<StorageFile> file;
    EXPECT_EQ(files_->Create(files_->PathOf(name)), kStatusSuccess) << name;
    EXPECT_EQ(files_->engine().Open(files_->PathOf(name), OpenMode::kMaintenance, file).status,
              kStatusSuccess)
        << name;
    return file;
  }

  // Makes a file called `name` holding `records` and opens it for maintenance.
  std::unique_ptr<StorageFile> Load(const std::string& name, const std::vector<Record>& records) {
    std::unique_ptr<StorageFile> file = MakeEmpty(name);
    std::size_t failed = 0;
    if (file != nullptr) {
      EXPECT_EQ(file->InsertAll(PointersTo(records), failed, {}).status, kStatusSuccess) << name;
    }
    return file;
  }

  std::unique_ptr<StorageFile> OpenToRead(const std::string& name) {
    std::unique_ptr<StorageFile> file;
    EXPECT_EQ(files_->engine().Open(files_->PathOf(name), OpenMode::kReadOnlyUse, file).status,
              kStatusSuccess)
        << name;
    return file;
  }

  static std::vector<Record> Scanned(StorageFile& file) {
    Status status = kStatusInternalError;
    std::vector<Record> records = testing::ScanAll(file, status);
    EXPECT_EQ(status, kStatusSuccess);
    return records;
  }

  static std::vector<Record> Sorted(std::vector<Record> records) {
    std::sort(records.begin(), records.end());
    return records;
  }

  std::unique_ptr<Files> files_ = GetParam().make();
};

// Several dates of one symbol, neighbouring symbols, keys that differ in their last byte only,
// and keys with bytes above 0x7f, which sort after every ASCII key.
std::vector<Record> MixedRecords() {
  return {MakeRecord("IBM   260102", 'i'),
          MakeRecord("AAPL  260109", 'a'),
          MakeRecord("AAPL  260102", 'b'),
          MakeRecord("AAPL  251226", 'c'),
          MakeRecord("AAPL  251227", 'd'),
          MakeRecord("MSFT  260109", 'm'),
          MakeRecord("\x81XX   260101", 'x'),
          MakeRecord("\xfe\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 'y'),
          MakeRecord("!", 'z')};
}

// The record of the greatest key at or below `key` among `records`; false when there is none.
bool Greatest(const std::vector<Record>& records, const Key& key, Record& found) {
  bool any = false;
  for (const Record& record : records) {
    if (KeyOf(record) <= key && (!any || KeyOf(found) < KeyOf(record))) {
      found = record;
      any = true;
    }
  }
  return any;
}

TEST_P(StorageBehaviourTest, SearchesAtBelowAndAboveEveryKey) {
  const std::vector<Record> records = MixedRecords();
  ASSERT_NE(Load("mixed", records), nullptr);
  const std::unique_ptr<StorageFile> file = OpenToRead("mixed");
  ASSERT_NE(file, nullptr);
  Key lowest{};
  Key highest{};
  highest.fill(0xff);
  std::vector<Key> searches = {lowest, highest};
  for (const Record& record : records) {
    searches.insert(searches.end(), {Before(KeyOf(record)), KeyOf(record), After(KeyOf(record))});
  }
  for (const Key& search : searches) {
    Record expected{};
    const bool exists = Greatest(records, search, expected);
    Record record{};
    EXPECT_EQ(file->GetLessThanOrEqual(search, record),
              exists ? kStatusSuccess : kStatusKeyNotFound)
        << KeyText(search);
    if (exists) {
      EXPECT_EQ(record, expected) << KeyText(search);
    }
  }
}

TEST_P(StorageBehaviourTest, AnEmptyFileHoldsNothing) {
  ASSERT_NE(MakeEmpty("empty"), nullptr);
  const std::unique_ptr<StorageFile> file = OpenToRead("empty");
  ASSERT_NE(file, nullptr);
  Record record{};
  for (const char* key : {"", "AAPL  260102", "ZZZZZZ999999"}) {
    EXPECT_EQ(file->GetLessThanOrEqual(KeyOf(MakeRecord(key)), record), kStatusKeyNotFound) << key;
  }
  std::uint64_t count = 99;
  ASSERT_EQ(file->Count(count), kStatusSuccess);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(Scanned(*file).empty());
  UpdateNote note{.known = true};
  ASSERT_EQ(file->LastUpdate(note), kStatusSuccess);
  EXPECT_FALSE(note.known);
  EXPECT_EQ(files_->Create(files_->PathOf("empty")), kStatusFileExists);
}

TEST_P(StorageBehaviourTest, CountsAndScansInKeyOrder) {
  std::vector<Record> records;
  for (std::size_t i = 0; i < 500; ++i) {
    records.push_back(
        MakeRecord(testing::ScatteredSymbol(i) + "260102", static_cast<char>('a' + i % 26)));
  }
  ASSERT_NE(Load("scattered", records), nullptr);
  const std::unique_ptr<StorageFile> file = OpenToRead("scattered");
  ASSERT_NE(file, nullptr);
  std::uint64_t count = 0;
  ASSERT_EQ(file->Count(count), kStatusSuccess);
  EXPECT_EQ(count, records.size());
  EXPECT_EQ(Scanned(*file), Sorted(records));
  // A visit that returns false ends the scan there.
  std::size_t visited = 0;
  ASSERT_EQ(file->Scan([&](const Record&) { return ++visited < 3; }), kStatusSuccess);
  EXPECT_EQ(visited, 3u);
}

TEST_P(StorageBehaviourTest, InsertAllWithATakenKeyStoresNothingAndNamesTheRecord) {
  const std::unique_ptr<StorageFile> file = Load("held", {MakeRecord("BBB   260101", 'h')});
  ASSERT_NE(file, nullptr);
  struct Case {
    std::vector<Record> records;
    std::size_t failed;
  };
  // A taken key far into a long load, past whatever batches an engine sends its records in.
  std::vector<Record> longLoad;
  for (std::size_t i = 0; i < 3000; ++i) {
    longLoad.push_back(MakeRecord(testing::ScatteredSymbol(i) + "260101"));
  }
  longLoad.insert(longLoad.begin() + 2345, MakeRecord("BBB   260101"));
  const Case cases[] = {
      {longLoad, 2345},
      // A key the file holds, first, in the middle, last.
      {{MakeRecord("BBB   260101"), MakeRecord("AAA   260101")}, 0},
      {{MakeRecord("AAA   260101"), MakeRecord("BBB   260101"), MakeRecord("CCC   260101")}, 1},
      {{MakeRecord("CCC   260101"), MakeRecord("AAA   260101"), MakeRecord("BBB   260101")}, 2},
      // One key twice among those added: the second is at fault.
      {{MakeRecord("AAA   260101"), MakeRecord("CCC   260101"), MakeRecord("AAA   260101", 'x')},
       2},
  };
  for (const Case& c : cases) {
    std::size_t failed = 99;
    EXPECT_EQ(file->InsertAll(PointersTo(c.records), failed, {}).status, kStatusDuplicateKey)
        << c.failed;
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(Scanned(*file), std::vector<Record>{MakeRecord("BBB   260101", 'h')}) << c.failed;
  }
  const std::vector<Record> fresh = {MakeRecord("CCC   260101"), MakeRecord("AAA   260101")};
  std::size_t failed = 99;
  ASSERT_EQ(file->InsertAll(PointersTo(fresh), failed, {}).status, kStatusSuccess);
  EXPECT_EQ(Scanned(*file),
            (std::vector<Record>{MakeRecord("AAA   260101"), MakeRecord("BBB   260101", 'h'),
                                 MakeRecord("CCC   260101")}));
}

// A replacement leaves the old records or the new, never a mix, as a reader that had the file
// open before sees it.
TEST_P(StorageBehaviourTest, ReplaceAllLeavesTheOldRecordsOrTheNew) {
  const std::vector<Record> old = {MakeRecord("AAA   260101", 'o'), MakeRecord("BBB   260101", 'o'),
                                   MakeRecord("CCC   260101", 'o')};
  const std::unique_ptr<StorageFile> writer = Load("replaced", old);
  ASSERT_NE(writer, nullptr);
  const std::unique_ptr<StorageFile> reader = OpenToRead("replaced");
  ASSERT_NE(reader, nullptr);
  Record record{};
  ASSERT_EQ(reader->GetLessThanOrEqual(KeyOf(MakeRecord("BBB   999999")), record), kStatusSuccess);

  // Keys of the new set repeated: nothing changes.
  const std::vector<Record> repeated = {MakeRecord("BBB   260101", 'n'),
                                        MakeRecord("DDD   260101", 'n'),
                                        MakeRecord("BBB   260101", 'n')};
  std::size_t failed = 99;
  EXPECT_EQ(writer->ReplaceAll(PointersTo(repeated), failed, {}).status, kStatusDuplicateKey);
  EXPECT_EQ(failed, 2u);
  EXPECT_EQ(Scanned(*reader), old);

  // Keys old and new, some kept, some gone, some added: exactly the new records.
  const std::vector<Record> fresh = {MakeRecord("DDD   260101", 'n'),
                                     MakeRecord("BBB   260101", 'n'),
                                     MakeRecord("AAB   260101", 'n')};
  ASSERT_EQ(writer->ReplaceAll(PointersTo(fresh), failed, {}).status, kStatusSuccess);
  EXPECT_EQ(Scanned(*reader), Sorted(fresh));
  ASSERT_EQ(reader->GetLessThanOrEqual(KeyOf(MakeRecord("AAA   999999")), record),
            kStatusKeyNotFound);
  ASSERT_EQ(reader->GetLessThanOrEqual(KeyOf(MakeRecord("CCC   999999")), record), kStatusSuccess);
  EXPECT_EQ(record, MakeRecord("BBB   260101", 'n'));
  std::uint64_t count = 0;
  ASSERT_EQ(reader->Count(count), kStatusSuccess);
  EXPECT_EQ(count, fresh.size());
}

TEST_P(StorageBehaviourTest, LastUpdateIsTheLastLoadOrReplacementThatCommitted) {
  const std::unique_ptr<StorageFile> file = MakeEmpty("noted");
  ASSERT_NE(file, nullptr);
  const std::vector<Record> three = {MakeRecord("AAA"), MakeRecord("BBB"), MakeRecord("CCC")};
  const std::vector<Record> two = {MakeRecord("DDD"), MakeRecord("EEE")};
  std::size_t failed = 0;
  const std::int64_t before = std::time(nullptr);
  ASSERT_EQ(file->InsertAll(PointersTo(three), failed, {}).status, kStatusSuccess);
  const std::int64_t after = std::time(nullptr);
  UpdateNote note;
  ASSERT_EQ(file->LastUpdate(note), kStatusSuccess);
  EXPECT_TRUE(note.known);
  EXPECT_FALSE(note.replaced);
  EXPECT_EQ(note.records, 3u);
  EXPECT_GE(note.unixSeconds, before);
  EXPECT_LE(note.unixSeconds, after);

  // A load that fails leaves the note as it was.
  const std::vector<Record> taken = {MakeRecord("ZZZ"), MakeRecord("AAA")};
  EXPECT_EQ(file->InsertAll(PointersTo(taken), failed, {}).status, kStatusDuplicateKey);
  UpdateNote unchanged;
  ASSERT_EQ(file->LastUpdate(unchanged), kStatusSuccess);
  EXPECT_TRUE(unchanged.known);
  EXPECT_FALSE(unchanged.replaced);
  EXPECT_EQ(unchanged.records, 3u);
  EXPECT_EQ(unchanged.unixSeconds, note.unixSeconds);

  ASSERT_EQ(file->ReplaceAll(PointersTo(two), failed, {}).status, kStatusSuccess);
  // Seen by another opening of the file too.
  const std::unique_ptr<StorageFile> reader = OpenToRead("noted");
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(reader->LastUpdate(note), kStatusSuccess);
  EXPECT_TRUE(note.known);
  EXPECT_TRUE(note.replaced);
  EXPECT_EQ(note.records, 2u);
  EXPECT_GE(note.unixSeconds, before);
  EXPECT_LE(note.unixSeconds, std::time(nullptr));
}

INSTANTIATE_TEST_SUITE_P(
    Engines, StorageBehaviourTest,
    ::testing::Values(EngineCase{"Sqlite", [] { return std::make_unique<SqliteFiles>(); }},
                      EngineCase{"Memory", [] { return std::make_unique<MemoryFiles>(); }},
                      EngineCase{"Postgresql", MakePostgresFiles}),
    [](const ::testing::TestParamInfo<EngineCase>& engine) {
      return std::string(engine.param.name);
    });

}  // namespace
}  // namespace recordmanager
