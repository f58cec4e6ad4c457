#include "recordmanager/engine/sqlite/sqlite_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "recordmanager/engine/record_checksum.h"
#include "recordmanager/engine/sqlite/format.h"
#include "recordmanager/testing/test_daemon.h"

namespace recordmanager {
namespace {

namespace format = sqlite::format;
using testing::MakeForecastFile;
using testing::MakeRecord;

std::string KeyOf(const Record& record) {
  return std::string(record.begin(), record.begin() + kKeyLength);
}

Key MakeKey(std::string_view text) {
  Key key{};
  for (std::size_t i = 0; i < kKeyLength; ++i) {
    key[i] = static_cast<std::uint8_t>(text[i]);
  }
  return key;
}

class SqliteEngineTest : public ::testing::Test {
 protected:
  std::unique_ptr<StorageEngine> engine_ = MakeSqliteEngine();
  testing::TemporaryDirectory directory_;
};

TEST_F(SqliteEngineTest, GetLessThanOrEqualFindsTheGreatestKeyAtOrBelow) {
  const std::string path = directory_.File("forecasts");
  MakeForecastFile(
      path, {MakeRecord("IBM   260102"), MakeRecord("AAPL  260109"), MakeRecord("AAPL  260102"),
             MakeRecord("AAPL  251226"), MakeRecord("MSFT  260109")});
  std::unique_ptr<StorageFile> file;
  ASSERT_EQ(engine_->Open(path, OpenMode::kReadOnlyUse, file).status, kStatusSuccess);
  struct Case {
    const char* search;
    Status status;
    const char* found;
  };
  const Case cases[] = {
      {"AAPL  999999", kStatusSuccess, "AAPL  260109"},  // several dates: the latest
      {"AAPL  260108", kStatusSuccess, "AAPL  260102"},
      {"AAPL  260102", kStatusSuccess, "AAPL  260102"},  // equal
      {"GOOG  999999", kStatusSuccess, "AAPL  260109"},  // between two symbols
      {"ZZZZ  999999", kStatusSuccess, "MSFT  260109"},  // after all
      {"AAA   999999", kStatusKeyNotFound, ""},          // before all
      {"AAPL  251225", kStatusKeyNotFound, ""},
  };
  for (const Case& c : cases) {
    Record record{};
    EXPECT_EQ(file->GetLessThanOrEqual(MakeKey(c.search), record), c.status) << c.search;
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(KeyOf(record), c.found) << c.search;
      EXPECT_EQ(record[95], '.');
    }
  }
  // Keys compare byte by byte: a byte above 0x7f sorts after every ASCII key.
  MakeForecastFile(directory_.File("high"), {MakeRecord("\x81XX   260101"), MakeRecord("ZZ")});
  ASSERT_EQ(engine_->Open(directory_.File("high"), OpenMode::kReadOnlyUse, file).status,
            kStatusSuccess);
  Record record{};
  ASSERT_EQ(
      file->GetLessThanOrEqual(MakeKey("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"), record),
      kStatusSuccess);
  EXPECT_EQ(record[0], 0x81);
}

TEST_F(SqliteEngineTest, RefusesFilesThatAreNotForecastFiles) {
  const std::string text = directory_.File("text");
  std::ofstream(text) << std::string(5000, 'x');
  const std::string foreign = directory_.File("foreign");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  const std::string newer = directory_.File("newer");
  ASSERT_EQ(engine_->Create(newer), kStatusSuccess);
  ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
  const std::string newerVersion =
      "UPDATE forecast_definition SET format_version = " + std::to_string(kFormatVersion + 1);
  sqlite3_exec(db, newerVersion.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  const std::string noTables = directory_.File("notables");
  ASSERT_EQ(sqlite3_open(noTables.c_str(), &db), SQLITE_OK);
  const std::string markOnly =
      "PRAGMA application_id = " + std::to_string(format::kApplicationId) + "; CREATE TABLE t(x)";
  sqlite3_exec(db, markOnly.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  // A forecast file whose pages were overwritten in the middle.
  const std::string corrupt = directory_.File("corrupt");
  std::vector<Record> many;
  for (int i = 0; i < 3000; ++i) {
    char key[16];
    std::snprintf(key, sizeof(key), "S%06d", i);
    many.push_back(MakeRecord(key));
  }
  MakeForecastFile(corrupt, many);
  {
    std::fstream out(corrupt, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(8192);
    out << std::string(100000, '\x5a');
  }

  struct Case {
    std::string path;
    Status status;
  };
  const Case cases[] = {
      {directory_.File("missing"), kStatusFileNotFound},
      {directory_.path(), kStatusNotForecastFile},
      {text, kStatusNotForecastFile},
      {foreign, kStatusNotForecastFile},
      {noTables, kStatusNotForecastFile},
      {newer, kStatusUnsupportedDefinition},
      {"", kStatusInvalidFileName},
  };
  for (const Case& c : cases) {
    std::unique_ptr<StorageFile> file;
    EXPECT_EQ(engine_->Open(c.path, OpenMode::kReadOnlyUse, file).status, c.status) << c.path;
    EXPECT_EQ(file, nullptr);
  }
  std::unique_ptr<StorageFile> file;
  Status status = engine_->Open(corrupt, OpenMode::kReadOnlyUse, file).status;
  if (status == kStatusSuccess) {
    std::uint64_t count = 0;
    status = file->Count(count);
  }
  EXPECT_EQ(status, kStatusFileCorrupt);
}

// A forecast file whose header or first page is damaged is still recognisably ours: it is
// reported damaged (status 32), never "not a forecast file", and a byte of the header that
// nothing reads changes nothing.
TEST_F(SqliteEngineTest, ADamagedHeaderIsDamageNotAnotherKindOfFile) {
  const std::string pristine = directory_.File("pristine");
  MakeForecastFile(pristine, {MakeRecord("IBM   260102"), MakeRecord("KO    260102")});
  std::string bytes;
  {
    std::ifstream in(pristine, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string damaged = directory_.File("damaged");
  const auto opens = [&](const std::string& contents) {
    std::filesystem::remove(damaged + "-wal");
    std::filesystem::remove(damaged + "-shm");
    std::ofstream(damaged, std::ios::binary | std::ios::trunc) << contents;
    std::unique_ptr<StorageFile> file;
    Status status = engine_->Open(damaged, OpenMode::kReadOnlyUse, file).status;
    Record record{};
    if (status == kStatusSuccess) {
      status = file->GetLessThanOrEqual(MakeKey("KO    999999"), record);
    }
    return status;
  };
  std::set<std::size_t> refused;
  for (std::size_t at = 0; at < 100; ++at) {
    for (const char flip : {'\x01', '\x80', '\xff'}) {
      std::string contents = bytes;
      contents[at] = static_cast<char>(contents[at] ^ flip);
      const Status status = opens(contents);
      EXPECT_TRUE(status == kStatusSuccess || status == kStatusFileCorrupt)
          << "byte " << at << " ^ " << static_cast<int>(static_cast<unsigned char>(flip)) << ": "
          << status;
      if (status != kStatusSuccess) {
        refused.insert(at);
      }
    }
  }
  EXPECT_GT(refused.size(), 20u);  // the magic, the page size, the mark and so on
  std::string zeroed = bytes;
  std::fill_n(zeroed.begin(), 4096, '\0');
  EXPECT_EQ(opens(zeroed), kStatusFileCorrupt) << "a zeroed first page";
}

// Searches keep a read snapshot between them; every search must still see every commit made
// before it, by this process or another, and an idle file must not hold up a checkpoint.
TEST_F(SqliteEngineTest, SearchesSeeEveryCommitMadeBeforeThem) {
  const std::string path = directory_.File("forecasts");
  MakeForecastFile(path, {MakeRecord("AAPL  260102", 'a')});
  std::unique_ptr<StorageFile> reader;
  ASSERT_EQ(engine_->Open(path, OpenMode::kReadOnlyUse, reader).status, kStatusSuccess);
  std::unique_ptr<StorageFile> writer;
  ASSERT_EQ(engine_->Open(path, OpenMode::kMaintenance, writer).status, kStatusSuccess);
  Record record{};
  const Key latest = MakeKey("AAPL  999999");
  ASSERT_EQ(reader->GetLessThanOrEqual(latest, record), kStatusSuccess);
  EXPECT_EQ(KeyOf(record), "AAPL  260102");

  const char* dates[] = {"260109", "260116", "260123", "260130"};
  for (const char* date : dates) {
    const Record added = MakeRecord(std::string("AAPL  ") + date, 'b');
    const Record* const one = &added;
    std::size_t failed = 0;
    ASSERT_EQ(writer->InsertAll(std::span(&one, 1), failed, {}).status, kStatusSuccess);
    ASSERT_EQ(reader->GetLessThanOrEqual(latest, record), kStatusSuccess);
    EXPECT_EQ(KeyOf(record), std::string("AAPL  ") + date);
    ASSERT_EQ(reader->GetLessThanOrEqual(MakeKey("AAPL  260105"), record), kStatusSuccess);
    EXPECT_EQ(KeyOf(record), "AAPL  260102");
  }
  std::uint64_t count = 0;
  ASSERT_EQ(reader->Count(count), kStatusSuccess);
  EXPECT_EQ(count, 5u);

  // A commit from another process in place, which no program of ours makes: seen at the next
  // call all the same, the file being another by its size or times.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  const std::string insert = testing::InsertRecordSql(MakeRecord("ZZZ   260102", 'z'));
  ASSERT_EQ(sqlite3_exec(other, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(reader->GetLessThanOrEqual(MakeKey("ZZZ   999999"), record), kStatusSuccess);
  EXPECT_EQ(KeyOf(record), "ZZZ   260102");

  sqlite3_close(other);
}

// InsertAll adds many rows a statement: a key already taken anywhere among them, early, late, at
// either edge of a statement's rows or among the last rows added one at a time, is put down to
// the first record that has it, and nothing is added.
TEST_F(SqliteEngineTest, InsertAllNamesTheFirstRecordWhoseKeyIsTaken) {
  // 75 records: more than two statements' worth, and some left over.
  std::vector<Record> records;
  for (int i = 0; i < 75; ++i) {
    char key[16];
    std::snprintf(key, sizeof(key), "K%04d", i);
    records.push_back(MakeRecord(key, static_cast<char>('a' + i % 26)));
  }
  struct Case {
    std::vector<std::size_t> inFile;  // records whose keys the file already holds
    std::size_t failed;
  };
  const Case cases[] = {
      {{0}, 0},   {{17}, 17},     {{31}, 31},     {{32}, 32}, {{40, 35}, 35},
      {{63}, 63}, {{64, 74}, 64}, {{70, 20}, 20}, {{74}, 74},
  };
  for (const Case& c : cases) {
    const std::string path = directory_.File("taken-" + std::to_string(c.failed));
    std::vector<Record> held;
    for (const std::size_t i : c.inFile) {
      held.push_back(MakeRecord(KeyOf(records[i]), '#'));
    }
    MakeForecastFile(path, held);
    std::unique_ptr<StorageFile> file;
    ASSERT_EQ(engine_->Open(path, OpenMode::kMaintenance, file).status, kStatusSuccess);
    std::size_t failed = 999;
    EXPECT_EQ(file->InsertAll(testing::PointersTo(records), failed, {}).status, kStatusDuplicateKey)
        << c.failed;
    EXPECT_EQ(failed, c.failed);
    std::uint64_t count = 0;
    ASSERT_EQ(file->Count(count), kStatusSuccess);
    EXPECT_EQ(count, held.size()) << c.failed;
  }

  // Two records of one key among those added: the second is at fault.
  std::vector<Record> repeated = records;
  repeated[50] = repeated[45];
  const std::string path = directory_.File("repeated");
  ASSERT_EQ(engine_->Create(path), kStatusSuccess);
  std::unique_ptr<StorageFile> file;
  ASSERT_EQ(engine_->Open(path, OpenMode::kMaintenance, file).status, kStatusSuccess);
  std::size_t failed = 999;
  EXPECT_EQ(file->InsertAll(testing::PointersTo(repeated), failed, {}).status, kStatusDuplicateKey);
  EXPECT_EQ(failed, 50u);

  // With no key taken, every record is stored, each with its own contents.
  std::vector<std::size_t> reported;
  ASSERT_EQ(file->InsertAll(testing::PointersTo(records), failed,
                            [&](std::size_t done) { reported.push_back(done); })
                .status,
            kStatusSuccess);
  EXPECT_EQ(reported.back(), records.size());
  std::vector<Record> stored;
  ASSERT_EQ(file->Scan([&](const Record& record) {
    stored.push_back(record);
    return true;
  }),
            kStatusSuccess);
  EXPECT_EQ(stored, records);
}

// Runs `sql` on the file at `path` through a connection of its own.
void ExecuteOn(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(db);
}

// The problems Check finds in the file at `path`, or one line naming the status that kept the
// check from running.
std::vector<std::string> CheckFile(StorageEngine& engine, const std::string& path) {
  std::unique_ptr<StorageFile> file;
  Status status = engine.Open(path, OpenMode::kReadOnlyUse, file).status;
  std::vector<std::string> problems;
  std::uint64_t records = 0;
  if (status == kStatusSuccess) {
    status = file->Check([&](const std::string& problem) { problems.push_back(problem); }, records);
  }
  if (status != kStatusSuccess) {
    problems.push_back("status " + std::to_string(status));
  }
  return problems;
}

// A record whose stored bytes, key or checksum no longer agree is never returned: every read
// fails with status 32, and Check names the record.
TEST_F(SqliteEngineTest, ARecordThatDoesNotMatchItsChecksumIsNeverReturned) {
  struct Case {
    const char* name;
    const char* damage;  // on the record of key 'IBM   260102'
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"a byte of the record",
       "SET record = CAST('IBM   260102' || substr(CAST(record AS TEXT),"
       " 13, 40) || 'X' || substr(CAST(record AS TEXT), 54) AS BLOB)",
       {"record of key \"IBM   260102\" does not match its checksum"}},
      {"the checksum",
       "SET checksum = checksum + 1",
       {"record of key \"IBM   260102\" does not match its checksum"}},
      {"the key",
       "SET record_key = CAST('IBM   260103' AS BLOB)",
       {"record of key \"IBM   260103\" begins with \"IBM   260102\"",
        "key \"IBM   260102\" of the key index has no record",
        "record of key \"IBM   260103\" is missing from the key index"}},
      {"the length",
       "SET record = substr(record, 1, 95)",
       {"record of key \"IBM   260102\" is 95 bytes long, not 96"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = directory_.File(std::string("damaged ") + c.name);
    MakeForecastFile(path, {MakeRecord("AAPL  260102", 'a'), MakeRecord("IBM   260102", 'b'),
                            MakeRecord("MSFT  260102", 'c')});
    ExecuteOn(path, std::string("UPDATE forecast_records ") + c.damage +
                        " WHERE record_key = CAST('IBM   260102' AS BLOB)");
    std::unique_ptr<StorageFile> file;
    ASSERT_EQ(engine_->Open(path, OpenMode::kReadOnlyUse, file).status, kStatusSuccess);
    Record record{};
    EXPECT_EQ(file->GetLessThanOrEqual(MakeKey("IBM   999999"), record), kStatusFileCorrupt);
    EXPECT_EQ(record, Record{});
    // The records on either side are still given.
    ASSERT_EQ(file->GetLessThanOrEqual(MakeKey("AAPL  999999"), record), kStatusSuccess);
    EXPECT_EQ(record, MakeRecord("AAPL  260102", 'a'));
    ASSERT_EQ(file->GetLessThanOrEqual(MakeKey("MSFT  999999"), record), kStatusSuccess);
    EXPECT_EQ(record, MakeRecord("MSFT  260102", 'c'));
    std::vector<std::string> keys;
    EXPECT_EQ(file->Scan([&](const Record& scanned) {
      keys.push_back(KeyOf(scanned));
      return true;
    }),
              kStatusFileCorrupt);
    EXPECT_EQ(keys, std::vector<std::string>{"AAPL  260102"});
    std::vector<std::string> problems;
    std::uint64_t records = 0;
    ASSERT_EQ(
        file->Check([&](const std::string& problem) { problems.push_back(problem); }, records),
        kStatusSuccess);
    EXPECT_EQ(problems, c.problems);
    EXPECT_EQ(records, 3u);
  }
  // A record lost from the records' tree, as a page that has lost its last cells loses it: the
  // search for it would find the intact record before it, but the key index still holds its key.
  const std::string lost = directory_.File("lost");
  MakeForecastFile(lost, {MakeRecord("AAPL  260102", 'a'), MakeRecord("IBM   260102", 'b'),
                          MakeRecord("MSFT  260102", 'c')});
  ExecuteOn(lost, "DELETE FROM forecast_records WHERE record_key = CAST('IBM   260102' AS BLOB)");
  {
    std::unique_ptr<StorageFile> file;
    ASSERT_EQ(engine_->Open(lost, OpenMode::kReadOnlyUse, file).status, kStatusSuccess);
    Record record{};
    EXPECT_EQ(file->GetLessThanOrEqual(MakeKey("IBM   999999"), record), kStatusFileCorrupt);
    EXPECT_EQ(record, Record{});
    EXPECT_EQ(file->GetLessThanOrEqual(MakeKey("AAPL  999999"), record), kStatusSuccess);
    EXPECT_EQ(file->Scan([](const Record&) { return true; }), kStatusFileCorrupt);
  }
  EXPECT_EQ(CheckFile(*engine_, lost),
            std::vector<std::string>{"key \"IBM   260102\" of the key index has no record"});

  // A clean file: nothing to report, every record counted.
  const std::string clean = directory_.File("clean");
  MakeForecastFile(clean, {MakeRecord("AAPL  260102"), MakeRecord("IBM   260102")});
  EXPECT_EQ(CheckFile(*engine_, clean), std::vector<std::string>{});
}

// The checksum kept beside each record is part of the file format: the CRC-32 (zlib's) of the
// record's 12 key bytes followed by its 96 bytes. The constants were computed apart from the
// engine, with Python: zlib.crc32(key + key + b"." * 84) for the keys b"IBM   260102" and
// b"KO    260102". The engine writes the first, and reads a record written with the second by
// another program as intact.
TEST_F(SqliteEngineTest, ARecordsChecksumIsTheCrc32OfItsKeyThenTheRecord) {
  constexpr std::int64_t kChecksum = 3823535451;
  constexpr std::int64_t kOtherChecksum = 2500727165;
  const Record record = MakeRecord("IBM   260102");
  EXPECT_EQ(RecordChecksum(record), kChecksum);
  const std::string path = directory_.File("forecasts");
  MakeForecastFile(path, {record});
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* query = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT checksum FROM forecast_records", -1, &query, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(query, 0), kChecksum) << "the checksum as the file keeps it";
  sqlite3_finalize(query);
  sqlite3_close(db);

  const std::string key = "CAST('KO    260102' AS BLOB)";
  ExecuteOn(path, "INSERT INTO forecast_records VALUES(" + key + ", CAST('KO    260102" +
                      std::string(84, '.') + "' AS BLOB), " + std::to_string(kOtherChecksum) +
                      "); INSERT INTO forecast_keys VALUES(" + key + ")");
  std::unique_ptr<StorageFile> file;
  ASSERT_EQ(engine_->Open(path, OpenMode::kReadOnlyUse, file).status, kStatusSuccess);
  Record found{};
  EXPECT_EQ(file->GetLessThanOrEqual(MakeKey("KO    999999"), found), kStatusSuccess)
      << "a record written by another program with the checksum computed apart";
  EXPECT_EQ(found, MakeRecord("KO    260102"));
}

// The records and the key index must hold the same keys, each a string of bytes: a key stored
// as text in both trees (which sorts before every key of bytes, on the wrong side of every
// search), a record missing from the key index and a key of the index with no record are
// damage. Each gives status 32 to the search that meets it and to a scan, and Check names it;
// the searches that meet none of it still find their records.
TEST_F(SqliteEngineTest, TheRecordsAndTheKeyIndexMustAgree) {
  struct Case {
    const char* name;
    std::string damage;
    const char* search;  // a search that meets the damage
    std::vector<std::string> problems;
  };
  const auto isKey = [](const char* key) {
    return std::string(" WHERE record_key = CAST('") + key + "' AS BLOB)";
  };
  const Case cases[] = {
      {"a key stored as text",
       "UPDATE forecast_records SET record_key = CAST(record_key AS TEXT)" + isKey("IBM   260102") +
           "; UPDATE forecast_keys SET record_key = CAST(record_key AS TEXT)" +
           isKey("IBM   260102"),
       "AAA   999999",
       {"record of key \"IBM   260102\" has its key stored as text, not as bytes"}},
      {"a record missing from the key index",
       "DELETE FROM forecast_keys" + isKey("IBM   260102"),
       "IBM   999999",
       {"record of key \"IBM   260102\" is missing from the key index"}},
      {"the first record missing from the key index",
       "DELETE FROM forecast_keys" + isKey("AAPL  260102"),
       "AAPL  999999",
       {"record of key \"AAPL  260102\" is missing from the key index"}},
      {"a key of the index with no record",
       "INSERT INTO forecast_keys VALUES(CAST('IBM   260105' AS BLOB))",
       "IBM   999999",
       {"key \"IBM   260105\" of the key index has no record"}},
      {"a key of the index before every record",
       "INSERT INTO forecast_keys VALUES(CAST('AAA   260102' AS BLOB))",
       "AAA   999999",
       {"key \"AAA   260102\" of the key index has no record"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = directory_.File(c.name);
    MakeForecastFile(path, {MakeRecord("AAPL  260102", 'a'), MakeRecord("IBM   260102", 'b'),
                            MakeRecord("MSFT  260102", 'c')});
    ExecuteOn(path, c.damage);
    std::unique_ptr<StorageFile> file;
    ASSERT_EQ(engine_->Open(path, OpenMode::kReadOnlyUse, file).status, kStatusSuccess);
    Record record{};
    EXPECT_EQ(file->GetLessThanOrEqual(MakeKey(c.search), record), kStatusFileCorrupt);
    EXPECT_EQ(record, Record{});
    ASSERT_EQ(file->GetLessThanOrEqual(MakeKey("MSFT  999999"), record), kStatusSuccess);
    EXPECT_EQ(record, MakeRecord("MSFT  260102", 'c'));
    EXPECT_EQ(file->Scan([](const Record&) { return true; }), kStatusFileCorrupt);
    file.reset();
    EXPECT_EQ(CheckFile(*engine_, path), c.problems);
  }
}

// Damage to the file's structure is found by SQLite's own check, which Check runs first; the
// check goes on to its end (status 0) and names each problem in SQLite's words, never the heading
// SQLite puts before them.
TEST_F(SqliteEngineTest, CheckReportsTheStoragesOwnFindings) {
  std::vector<Record> many;
  for (std::size_t i = 0; i < 200; ++i) {
    many.push_back(MakeRecord(testing::ScatteredSymbol(i) + "260102"));
  }
  struct Case {
    const char* name;
    std::vector<Record> records;
    std::function<void(const std::string& path, std::uintmax_t size)> damage;
  };
  const Case cases[] = {
      // The page that holds the records claims one cell fewer: the last record is lost to every
      // read, and only its unaccounted bytes show it.
      {"a page that claims a cell fewer",
       {MakeRecord("AAPL  260102"), MakeRecord("IBM   260102")},
       [](const std::string& path, std::uintmax_t) {
         std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(2 * 4096 + 4);  // page 3, the low byte of its cell count
         file.put(1);
       }},
      {"the last page overwritten", many,
       [](const std::string& path, std::uintmax_t size) {
         std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(static_cast<std::streamoff>(size) - 4096);
         file << std::string(4096, '\xff');
       }},
      {"the last page cut in half", many,
       [](const std::string& path, std::uintmax_t size) {
         std::filesystem::resize_file(path, size - 2048);
       }},
  };
  for (const Case& c : cases) {
    const std::string path = directory_.File(c.name);
    MakeForecastFile(path, c.records);
    c.damage(path, std::filesystem::file_size(path));
    const std::vector<std::string> problems = CheckFile(*engine_, path);
    ASSERT_FALSE(problems.empty()) << c.name;
    EXPECT_EQ(problems[0].rfind("storage: ", 0), 0u) << c.name << ": " << problems[0];
    for (const std::string& problem : problems) {
      EXPECT_EQ(problem.find("*** in database"), std::string::npos) << c.name << ": " << problem;
      EXPECT_NE(problem.rfind("status ", 0), 0u) << c.name << ": the check did not run through";
    }
  }
}

// A file of format version 1, as made before records kept a checksum: it opens, is read, loaded
// and checked (keys against records) as before.
TEST_F(SqliteEngineTest, FilesOfFormatVersion1StillWork) {
  const std::string path = directory_.File("version1");
  ExecuteOn(path, "PRAGMA journal_mode = WAL;" + format::Schema(kOldestFormatVersion) +
                      "INSERT INTO forecast_records VALUES(CAST('IBM   260102' AS BLOB),"
                      " CAST('IBM   260102" +
                      std::string(84, 'i') + "' AS BLOB));");
  std::unique_ptr<StorageFile> file;
  ASSERT_EQ(engine_->Open(path, OpenMode::kMaintenance, file).status, kStatusSuccess);
  EXPECT_EQ(file->Definition().formatVersion, 1);
  const std::vector<Record> added = {MakeRecord("AAPL  260102", 'a'),
                                     MakeRecord("MSFT  260102", 'm')};
  std::size_t failed = 0;
  ASSERT_EQ(file->InsertAll(testing::PointersTo(added), failed, {}).status, kStatusSuccess);
  Record record{};
  ASSERT_EQ(file->GetLessThanOrEqual(MakeKey("IBM   999999"), record), kStatusSuccess);
  EXPECT_EQ(record, MakeRecord("IBM   260102", 'i'));
  std::vector<Record> scanned;
  ASSERT_EQ(file->Scan([&](const Record& r) {
    scanned.push_back(r);
    return true;
  }),
            kStatusSuccess);
  EXPECT_EQ(scanned, (std::vector<Record>{added[0], MakeRecord("IBM   260102", 'i'), added[1]}));
  file.reset();
  EXPECT_EQ(CheckFile(*engine_, path), std::vector<std::string>{});
  ExecuteOn(path,
            "UPDATE forecast_records SET record_key = CAST('MSFT  260103' AS BLOB)"
            " WHERE record_key = CAST('MSFT  260102' AS BLOB)");
  EXPECT_EQ(
      CheckFile(*engine_, path),
      std::vector<std::string>{"record of key \"MSFT  260103\" begins with \"MSFT  260102\""});
  ASSERT_EQ(engine_->Open(path, OpenMode::kReadOnlyUse, file).status, kStatusSuccess);
  EXPECT_EQ(file->GetLessThanOrEqual(MakeKey("MSFT  999999"), record), kStatusFileCorrupt);

  // A file that says version 1 but keeps checksums has had its definition damaged: reading it as
  // version 1 would skip every checksum.
  const std::string relabelled = directory_.File("relabelled");
  MakeForecastFile(relabelled, {MakeRecord("AAPL  260102")});
  ExecuteOn(relabelled, "UPDATE forecast_definition SET format_version = 1");
  EXPECT_EQ(engine_->Open(relabelled, OpenMode::kReadOnlyUse, file).status, kStatusFileCorrupt);
}

// A file of format version 1 has no key index: a key damaged into a greater one hides its record
// from the search, which would find the record before it, so the search also reads the first
// record above its key, which must be intact. Searches that find no record, or none above, do
// not meet the damage.
TEST_F(SqliteEngineTest, AVersion1SearchChecksTheRecordAboveItsKey) {
  const std::string path = directory_.File("version1");
  MakeForecastFile(path, {MakeRecord("AAPL  260102", 'a'), MakeRecord("IBM   260102", 'b'),
                          MakeRecord("MSFT  260102", 'c')});
  // As version 1 made it: neither checksums nor the key index.
  ExecuteOn(path,
            "ALTER TABLE forecast_records DROP COLUMN checksum; DROP TABLE forecast_keys;"
            " UPDATE forecast_definition SET format_version = 1;"
            " UPDATE forecast_records SET record_key = CAST('IBM   260109' AS BLOB)"
            " WHERE record_key = CAST('IBM   260102' AS BLOB)");
  std::unique_ptr<StorageFile> file;
  ASSERT_EQ(engine_->Open(path, OpenMode::kReadOnlyUse, file).status, kStatusSuccess);
  ASSERT_EQ(file->Definition().formatVersion, 1);
  struct Case {
    const char* search;
    Status status;
    const char* found;
  };
  const Case cases[] = {
      {"IBM   260105", kStatusFileCorrupt, ""},  // the record below is intact, the one above not
      {"AAPL  999999", kStatusFileCorrupt, ""},
      {"MSFT  999999", kStatusSuccess, "MSFT  260102"},  // nothing above
      {"AAA   999999", kStatusKeyNotFound, ""},          // nothing at or below
  };
  for (const Case& c : cases) {
    Record record{};
    EXPECT_EQ(file->GetLessThanOrEqual(MakeKey(c.search), record), c.status) << c.search;
    EXPECT_EQ(KeyOf(record), c.status == kStatusSuccess ? c.found : std::string(12, '\0'))
        << c.search;
  }
}

// A file kept with a rollback journal, as SQLite makes a file by default (another program's
// copy, say), has no log index to tell whether a snapshot is current: its searches share none.
// Each one sees every commit made before it, and none holds the file between calls, so another
// program's commit never waits for a reader.
// Every byte of a small file flipped in turn, one bit at a time: no search may give a record
// other than the one the undamaged file gives. A search either gives exactly the record of the
// greatest key at or below its key, byte for byte, or a status that is not success (key not
// found among them); the viewer shows figures only for a record found with status 0 whose symbol
// is the one typed, so this rules out any wrong figure. Check reports damage whenever a search or
// the scan of every record gives anything else than the undamaged file gives.
// A leaf page's cell count made smaller, which drops its last records from the tree so that a
// search finds the intact record before them, is among the flips: the key index catches it.
TEST_F(SqliteEngineTest, NoFlippedBitOfAFileGivesAWrongRecord) {
  // 40 records, 5 symbols of 8 weeks, each with figures of its own: on 4 KB pages, a root page
  // holding one record and two leaves.
  std::map<Key, Record> records;
  const char* symbols[] = {"AAPL  ", "IBM   ", "KO    ", "MSFT  ", "XOM   "};
  const char* dates[] = {"251205", "251212", "251219", "251226",
                         "260102", "260109", "260116", "260123"};
  std::vector<Key> searches;
  std::size_t n = 0;
  for (const char* symbol : symbols) {
    for (const char* date : dates) {
      Record record = MakeRecord(std::string(symbol) + date);
      for (std::size_t i = kKeyLength; i < kRecordLength; ++i) {
        record[i] = static_cast<std::uint8_t>('0' + (n * 7 + i) % 10);
      }
      ++n;
      Key key{};
      std::copy_n(record.begin(), kKeyLength, key.begin());
      records[key] = record;
      searches.push_back(key);
    }
    // The viewer's search for the symbol's latest week, and one between two weeks.
    searches.push_back(MakeKey(std::string(symbol) + "999999"));
    searches.push_back(MakeKey(std::string(symbol) + "251206"));
  }
  searches.push_back(MakeKey("AAA   000000"));  // before every record
  searches.push_back(MakeKey("BBBBBBBBBBBB"));  // between two symbols
  std::vector<Record> all;
  for (const auto& [key, record] : records) {
    all.push_back(record);
  }
  const std::string pristinePath = directory_.File("pristine");
  MakeForecastFile(pristinePath, all);
  struct stat info {};
  ASSERT_NE(::stat((pristinePath + "-wal").c_str(), &info), 0) << "the log was not checkpointed";

  // The pages of the records' tree.
  std::set<std::size_t> recordPages;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(pristinePath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* pages = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               ("SELECT pageno FROM dbstat WHERE name = '" +
                                std::string(format::kRecordsTable) + "'")
                                   .c_str(),
                               -1, &pages, nullptr),
            SQLITE_OK);
  while (sqlite3_step(pages) == SQLITE_ROW) {
    const auto page = static_cast<std::size_t>(sqlite3_column_int(pages, 0));
    recordPages.insert(page);
  }
  sqlite3_finalize(pages);
  sqlite3_close(db);
  ASSERT_EQ(recordPages.size(), 3u);

  std::string pristine;
  {
    std::ifstream in(pristinePath, std::ios::binary);
    pristine.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_EQ(pristine.size(), 7u * 4096);  // with the key index's page and the update note's
  // Every byte that a page uses (its header, its cell pointers, its cells) is flipped, and every
  // 61st byte of the free space between its cell pointers and its cells, which nothing reads:
  // about 6,300 of the file's 28,672 bytes, shared among four threads so that the test takes
  // seconds.
  std::vector<std::size_t> offsets;
  const auto byteAt = [&](std::size_t at) { return static_cast<std::uint8_t>(pristine[at]); };
  for (std::size_t page = 0; page < pristine.size(); page += 4096) {
    const std::size_t header = page == 0 ? 100 : page;
    const bool interior = byteAt(header) == 2 || byteAt(header) == 5;
    const std::size_t cells = std::size_t{byteAt(header + 3)} << 8 | byteAt(header + 4);
    const std::size_t freeFrom = header + (interior ? 12 : 8) + 2 * cells;
    const std::size_t freeTo = page + (std::size_t{byteAt(header + 5)} << 8 | byteAt(header + 6));
    ASSERT_LE(freeFrom, freeTo);
    for (std::size_t at = page; at < page + 4096; ++at) {
      if (at < freeFrom || at >= freeTo || (at - freeFrom) % 61 == 0) {
        offsets.push_back(at);
      }
    }
  }
  std::atomic<std::size_t> refusedAtOpen = 0;
  std::atomic<std::size_t> changedARead = 0;
  // Flips every `step`th offset from `first` in a copy of its own, rewritten in place for each
  // flip (the same blocks of the same file each time), and opens it with a fresh engine.
  const auto flip = [&](std::size_t first, std::size_t step) {
    const std::string path = directory_.File("flipped" + std::to_string(first));
    const int copy = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(copy, 0);
    for (std::size_t next = first; next < offsets.size(); next += step) {
      const std::size_t offset = offsets[next];
      std::string bytes = pristine;
      bytes[offset] = static_cast<char>(bytes[offset] ^ (1 << (offset % 8)));
      ASSERT_EQ(::pwrite(copy, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
      auto engine = MakeSqliteEngine();
      std::unique_ptr<StorageFile> file;
      if (engine->Open(path, OpenMode::kReadOnlyUse, file).status != kStatusSuccess) {
        ++refusedAtOpen;
        continue;
      }
      bool asBefore = true;
      bool wrong = false;
      for (const Key& search : searches) {
        Record record{};
        const Status status = file->GetLessThanOrEqual(search, record);
        const auto expected = records.upper_bound(search);
        const bool none = expected == records.begin();
        if (status == kStatusSuccess) {
          const bool right = !none && record == std::prev(expected)->second;
          wrong |= !right;
          asBefore &= right;
        } else {
          asBefore &= status == kStatusKeyNotFound && none;
        }
      }
      std::vector<Record> scanned;
      asBefore &= file->Scan([&](const Record& record) {
        scanned.push_back(record);
        return true;
      }) == kStatusSuccess &&
                  scanned == all;
      EXPECT_FALSE(wrong) << "a search gave a wrong record with status 0 after byte " << offset
                          << " was flipped";
      if (!asBefore) {
        ++changedARead;
        std::size_t problems = 0;
        std::uint64_t count = 0;
        const Status checked = file->Check([&](const std::string&) { ++problems; }, count);
        EXPECT_TRUE(problems > 0 || checked != kStatusSuccess)
            << "Check found nothing after byte " << offset << " was flipped, which changed a read";
      }
    }
    ::close(copy);
  };
  constexpr std::size_t kThreads = 4;
  std::vector<std::thread> threads;
  for (std::size_t first = 0; first < kThreads; ++first) {
    threads.emplace_back(flip, first, kThreads);
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::printf("%zu of %zu bytes flipped: %zu refused at open, %zu changed a read\n", offsets.size(),
              pristine.size(), refusedAtOpen.load(), changedARead.load());
}

TEST(StatusMappingTest, SqliteResultCodes) {
  struct Case {
    int resultCode;
    int systemErrno;
    Status status;
  };
  const Case cases[] = {
      {SQLITE_OK, 0, kStatusSuccess},
      {SQLITE_NOTADB, 0, kStatusNotForecastFile},
      {SQLITE_CORRUPT, 0, kStatusFileCorrupt},
      {SQLITE_BUSY, 0, kStatusFileLocked},
      {SQLITE_IOERR_READ, 5, kStatusIoError},
      {SQLITE_FULL, 0, kStatusDiskFull},
      {SQLITE_CONSTRAINT_PRIMARYKEY, 0, kStatusDuplicateKey},
      {SQLITE_CANTOPEN, ENOENT, kStatusFileNotFound},
      {SQLITE_CANTOPEN, EACCES, kStatusPermissionDenied},
      {SQLITE_CANTOPEN, 0, kStatusFileNotFound},
      {SQLITE_NOMEM, 0, kStatusInternalError},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusFromSqlite(c.resultCode, c.systemErrno), c.status) << c.resultCode;
  }
}

}  // namespace
}  // namespace recordmanager
