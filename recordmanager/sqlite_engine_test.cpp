/*
 * Exercises the SQLite-backed storage engine through its public interface against real files in a
 * temporary directory, then checks the mapping from SQLite result codes to status codes. Tests
 * usually build a file with MakeForecastFile or Create, open it through the engine into a
 * StorageFile, and judge it by the returned Status plus what GetLessOrEqual, Scan or Count then
 * report. Where the engine itself cannot produce a situation, such as a foreign database, a
 * damaged file or a commit from elsewhere, the test goes around it with a raw sqlite3 connection
 * or plain file writes. Output variables often start at values like 99 or 999, so a right answer
 * must have been written by the call.
 */
#include "recordmanager/sqlite_engine.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "recordmanager/testing/test_daemon.h"

namespace recordmanager {
namespace {

using testing::MakeForecastFile;
using testing::MakeRecord;

// The key is the leading kKeyLength bytes of the record, so this recovers it from any record the
// engine hands back, padding spaces included.
std::string KeyOf(const Record& record) {
  return std::string(record.begin(), record.begin() + kKeyLength);
}

// `text` must have at least kKeyLength characters, because the loop indexes it without looking at
// its size. Shorter symbols are therefore padded with spaces in the literals: "IBM   " and "AAPL
// " both fill six places before the six-digit date.
Key MakeKey(std::string_view text) {
  Key key{};
  for (std::size_t i = 0; i < kKeyLength; ++i) {
    key[i] = static_cast<std::uint8_t>(text[i]);
  }
  return key;
}

class SqliteEngineTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no engine or directory is shared between
  // tests. StorageFile objects are locals of the test bodies and are gone before these members are
  // destroyed.
  std::unique_ptr<StorageEngine> engine_ = MakeSqliteEngine();
  testing::TemporaryDirectory directory_;
};

TEST_F(SqliteEngineTest, GetLessOrEqualFindsTheGreatestKeyAtOrBelow) {
  const std::string path = directory_.File("forecasts");
  // The records are listed out of key order, so the expected answers follow from comparing keys,
  // not from positions in this list.
  MakeForecastFile(
      path, {MakeRecord("IBM   260102"), MakeRecord("AAPL  260109"), MakeRecord("AAPL  260102"),
             MakeRecord("AAPL  251226"), MakeRecord("MSFT  260109")});
  std::unique_ptr<StorageFile> file;
  ASSERT_EQ(engine_->Open(path, OpenMode::kReadOnlyUse, file), kStatusSuccess);
  struct Case {
    const char* search;
    Status status;
    const char* found;
  };
  // The search is over whole keys and does not stop at a symbol's boundary: "GOOG  999999" sorts
  // between the AAPL and IBM keys, so it yields AAPL's latest record. A caller wanting one symbol
  // has to compare the symbol in the record it gets.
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
    EXPECT_EQ(file->GetLessOrEqual(MakeKey(c.search), record), c.status) << c.search;
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(KeyOf(record), c.found) << c.search;
      // Byte 95 is the last of a 96-byte record, so this shows that the contents came back to the
      // end and not just the key.
      EXPECT_EQ(record[95], '.');
    }
  }
  // Keys compare byte by byte: a byte above 0x7f sorts after every ASCII key.
  MakeForecastFile(directory_.File("high"), {MakeRecord("\x81XX   260101"), MakeRecord("ZZ")});
  // Reuses `file`: after this Open the pointer refers to the second file, and the search below
  // runs there.
  ASSERT_EQ(engine_->Open(directory_.File("high"), OpenMode::kReadOnlyUse, file), kStatusSuccess);
  Record record{};
  // Twelve 0xff bytes form the greatest possible key, so both records lie at or below it and the
  // answer is whichever sorts last: 0x81 is 129, while 'Z' is 90.
  ASSERT_EQ(
      file->GetLessOrEqual(MakeKey("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"), record),
      kStatusSuccess);
  EXPECT_EQ(record[0], 0x81);
}

TEST_F(SqliteEngineTest, EmptyFileHasNothingAtOrBelowAnyKey) {
  const std::string path = directory_.File("empty");
  ASSERT_EQ(engine_->Create(path), kStatusSuccess);
  std::unique_ptr<StorageFile> file;
  ASSERT_EQ(engine_->Open(path, OpenMode::kReadOnlyUse, file), kStatusSuccess);
  Record record{};
  EXPECT_EQ(file->GetLessOrEqual(MakeKey("ZZZZZZ999999"), record), kStatusKeyNotFound);
  std::uint64_t count = 99;
  ASSERT_EQ(file->Count(count), kStatusSuccess);
  EXPECT_EQ(count, 0u);
  // Create must refuse an existing path instead of replacing the file, here even while `file` has
  // it open.
  EXPECT_EQ(engine_->Create(path), kStatusFileExists);
}

TEST_F(SqliteEngineTest, RefusesFilesThatAreNotForecastFiles) {
  const std::string text = directory_.File("text");
  // The temporary stream is closed at the end of this statement, so all 5000 bytes are on disk
  // before the engine looks at them.
  std::ofstream(text) << std::string(5000, 'x');
  const std::string foreign = directory_.File("foreign");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
  // A valid SQLite database, but one holding nothing of the engine's own.
  sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  const std::string newer = directory_.File("newer");
  ASSERT_EQ(engine_->Create(newer), kStatusSuccess);
  ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
  // Starts from a genuine forecast file and changes only its format version, so the refusal must
  // be kStatusUnsupportedDefinition and not kStatusNotForecastFile.
  sqlite3_exec(db, "UPDATE forecast_definition SET format_version = 2", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  const std::string noTables = directory_.File("notables");
  ASSERT_EQ(sqlite3_open(noTables.c_str(), &db), SQLITE_OK);
  // Sets an application id in the database header but creates only an unrelated table; the file
  // must still be refused.
  sqlite3_exec(db, "PRAGMA application_id = 1178817364; CREATE TABLE t(x)", nullptr, nullptr,
               nullptr);
  sqlite3_close(db);
  // A forecast file whose pages were overwritten in the middle.
  const std::string corrupt = directory_.File("corrupt");
  std::vector<Record> many;
  // 3000 records of 96 bytes make 288,000 bytes of data, well beyond byte 108,192, where the
  // overwrite below ends.
  for (int i = 0; i < 3000; ++i) {
    char key[16];
    std::snprintf(key, sizeof(key), "S%06d", i);
    many.push_back(MakeRecord(key));
  }
  MakeForecastFile(corrupt, many);
  {
    // Opening for both reading and writing keeps the existing contents, where a plain output
    // stream would truncate them. The first 8192 bytes, header included, stay intact, and the
    // enclosing block closes the stream before the engine opens the file.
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
    EXPECT_EQ(engine_->Open(c.path, OpenMode::kReadOnlyUse, file), c.status) << c.path;
    // A failed Open must leave the caller's pointer null.
    EXPECT_EQ(file, nullptr);
  }
  std::unique_ptr<StorageFile> file;
  Status status = engine_->Open(corrupt, OpenMode::kReadOnlyUse, file);
  // The damage may show at Open or only once the records are read, so either point is accepted as
  // long as the status is kStatusFileCorrupt.
  if (status == kStatusSuccess) {
    std::uint64_t count = 0;
    status = file->Count(count);
  }
  EXPECT_EQ(status, kStatusFileCorrupt);
}

TEST_F(SqliteEngineTest, InsertAllIsAllOrNothing) {
  const std::string path = directory_.File("forecasts");
  MakeForecastFile(path, {MakeRecord("BBB   260101")});
  std::unique_ptr<StorageFile> file;
  ASSERT_EQ(engine_->Open(path, OpenMode::kMaintenance, file), kStatusSuccess);
  const std::vector<Record> records = {MakeRecord("AAA   260101"), MakeRecord("BBB   260101"),
                                       MakeRecord("CCC   260101")};
  std::size_t failed = 99;
  // AAA comes before the taken key, so it would remain in the file if the records before the
  // failure were kept. `failed` is a zero-based index into the input, hence 1 for BBB.
  EXPECT_EQ(file->InsertAll(testing::PointersTo(records), failed, {}), kStatusDuplicateKey);
  EXPECT_EQ(failed, 1u);
  std::vector<std::string> keys;
  ASSERT_EQ(file->Scan([&](const Record& record) {
    keys.push_back(KeyOf(record));
    return true;
  }),
            kStatusSuccess);
  EXPECT_EQ(keys, std::vector<std::string>{"BBB   260101"});

  // The same open file must accept a new insert after the failed one. CCC is given before AAA to
  // show that Scan returns key order, not insertion order.
  const std::vector<Record> fresh = {MakeRecord("CCC   260101"), MakeRecord("AAA   260101")};
  ASSERT_EQ(file->InsertAll(testing::PointersTo(fresh), failed, {}), kStatusSuccess);
  keys.clear();
  ASSERT_EQ(file->Scan([&](const Record& record) {
    keys.push_back(KeyOf(record));
    return true;
  }),
            kStatusSuccess);
  EXPECT_EQ(keys, (std::vector<std::string>{"AAA   260101", "BBB   260101", "CCC   260101"}));
}

// Searches keep a read snapshot between them; every search must still see every commit made
// before it, by this process or another, and an idle file must not hold up a checkpoint.
TEST_F(SqliteEngineTest, SearchesSeeEveryCommitMadeBeforeThem) {
  const std::string path = directory_.File("forecasts");
  MakeForecastFile(path, {MakeRecord("AAPL  260102", 'a')});
  std::unique_ptr<StorageFile> reader;
  ASSERT_EQ(engine_->Open(path, OpenMode::kReadOnlyUse, reader), kStatusSuccess);
  std::unique_ptr<StorageFile> writer;
  ASSERT_EQ(engine_->Open(path, OpenMode::kMaintenance, writer), kStatusSuccess);
  Record record{};
  // The date part 999999 sorts after any real date, so this key asks for AAPL's newest record.
  const Key latest = MakeKey("AAPL  999999");
  ASSERT_EQ(reader->GetLessOrEqual(latest, record), kStatusSuccess);
  EXPECT_EQ(KeyOf(record), "AAPL  260102");

  const char* dates[] = {"260109", "260116", "260123", "260130"};
  // The reader searches between commits, so at each insert after the first it already holds a
  // snapshot from before that insert. Answering from it again would return the previous date.
  for (const char* date : dates) {
    const Record added = MakeRecord(std::string("AAPL  ") + date, 'b');
    // InsertAll takes a span of pointers to records, so a single record is passed as a span of
    // length one over this pointer.
    const Record* const one = &added;
    std::size_t failed = 0;
    ASSERT_EQ(writer->InsertAll(std::span(&one, 1), failed, {}), kStatusSuccess);
    ASSERT_EQ(reader->GetLessOrEqual(latest, record), kStatusSuccess);
    EXPECT_EQ(KeyOf(record), std::string("AAPL  ") + date);
    // 260105 lies between the first record and the earliest one added, so the answer stays 260102
    // however many later dates arrive.
    ASSERT_EQ(reader->GetLessOrEqual(MakeKey("AAPL  260105"), record), kStatusSuccess);
    EXPECT_EQ(KeyOf(record), "AAPL  260102");
  }
  std::uint64_t count = 0;
  ASSERT_EQ(reader->Count(count), kStatusSuccess);
  EXPECT_EQ(count, 5u);

  // A commit from another process: a raw connection of its own, as Butil's would be.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // The stored record repeats the 12-byte key and adds 84 bytes, 96 in all. The casts matter
  // because SQLite sorts every TEXT value before any BLOB, so a key stored as text would not take
  // its place among the others.
  const std::string insert =
      "INSERT INTO forecast_records VALUES(CAST('ZZZ   260102' AS BLOB),"
      " CAST('ZZZ   260102" +
      std::string(84, 'z') + "' AS BLOB))";
  ASSERT_EQ(sqlite3_exec(other, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(reader->GetLessOrEqual(MakeKey("ZZZ   999999"), record), kStatusSuccess);
  EXPECT_EQ(KeyOf(record), "ZZZ   260102");

  // While the reader holds its snapshot a full checkpoint cannot finish; once it is idle, it can
  // and the log is emptied.
  const auto checkpoint = [&] {
    // A completed TRUNCATE checkpoint reports zero frames in the log. Starting at -1 keeps an
    // unwritten result from passing for that.
    int logFrames = -1;
    int copied = -1;
    const int rc =
        sqlite3_wal_checkpoint_v2(other, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &copied);
    return rc == SQLITE_OK && logFrames == 0;
  };
  // With no busy wait a blocked checkpoint returns at once; waiting could not help, since the
  // reader lives on this same thread.
  sqlite3_busy_timeout(other, 0);
  EXPECT_FALSE(checkpoint());
  reader->Idle();
  EXPECT_TRUE(checkpoint());
  // The log file must still exist, at zero length. SQLite normally deletes it when the last
  // connection closes, so it is examined while connections are open.
  struct stat info {};
  ASSERT_EQ(::stat((path + "-wal").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0);
  sqlite3_close(other);
  // Idle gives up the snapshot, not the file: the next search works without reopening it.
  ASSERT_EQ(reader->GetLessOrEqual(MakeKey("ZZZ   999999"), record), kStatusSuccess);
  EXPECT_EQ(KeyOf(record), "ZZZ   260102");
}

// InsertAll adds many rows a statement: a key already taken anywhere among them, early, late, at
// either edge of a statement's rows or among the last rows added one at a time, is put down to
// the first record that has it, and nothing is added.
TEST_F(SqliteEngineTest, InsertAllNamesTheFirstRecordWhoseKeyIsTaken) {
  // 75 records: more than two statements' worth, and some left over.
  std::vector<Record> records;
  // The zero-padded numbers make key order equal to index order, which the final comparison with
  // Scan's output relies on.
  for (int i = 0; i < 75; ++i) {
    char key[16];
    std::snprintf(key, sizeof(key), "K%04d", i);
    records.push_back(MakeRecord(key, static_cast<char>('a' + i % 26)));
  }
  struct Case {
    std::vector<std::size_t> inFile;  // records whose keys the file already holds
    std::size_t failed;
  };
  // The indexes 31, 32, 63 and 64 lie on either side of multiples of 32, and 75 is 32 + 32 + 11,
  // so 70 and 74 fall in the remainder. In {40, 35} and {70, 20} the lower index is expected,
  // whatever order the file received them in.
  const Case cases[] = {
      {{0}, 0},   {{17}, 17},     {{31}, 31},     {{32}, 32}, {{40, 35}, 35},
      {{63}, 63}, {{64, 74}, 64}, {{70, 20}, 20}, {{74}, 74},
  };
  for (const Case& c : cases) {
    // The file name comes from the expected index, so that index has to differ from case to case.
    const std::string path = directory_.File("taken-" + std::to_string(c.failed));
    std::vector<Record> held;
    for (const std::size_t i : c.inFile) {
      // Same key, but filled with '#', which none of the records to be inserted use.
      held.push_back(MakeRecord(KeyOf(records[i]), '#'));
    }
    MakeForecastFile(path, held);
    std::unique_ptr<StorageFile> file;
    ASSERT_EQ(engine_->Open(path, OpenMode::kMaintenance, file), kStatusSuccess);
    std::size_t failed = 999;
    EXPECT_EQ(file->InsertAll(testing::PointersTo(records), failed, {}), kStatusDuplicateKey)
        << c.failed;
    EXPECT_EQ(failed, c.failed);
    std::uint64_t count = 0;
    ASSERT_EQ(file->Count(count), kStatusSuccess);
    EXPECT_EQ(count, held.size()) << c.failed;
  }

  // Two records of one key among those added: the second is at fault.
  std::vector<Record> repeated = records;
  // The file is empty here, so the clash is purely within the input: 45 takes the key first and 50
  // is reported.
  repeated[50] = repeated[45];
  const std::string path = directory_.File("repeated");
  ASSERT_EQ(engine_->Create(path), kStatusSuccess);
  std::unique_ptr<StorageFile> file;
  ASSERT_EQ(engine_->Open(path, OpenMode::kMaintenance, file), kStatusSuccess);
  std::size_t failed = 999;
  EXPECT_EQ(file->InsertAll(testing::PointersTo(repeated), failed, {}), kStatusDuplicateKey);
  EXPECT_EQ(failed, 50u);

  // With no key taken, every record is stored, each with its own contents.
  std::vector<std::size_t> reported;
  // Runs on the file whose insert has just failed; any record left over from that attempt would
  // make this one fail as a duplicate.
  ASSERT_EQ(file->InsertAll(testing::PointersTo(records), failed,
                            [&](std::size_t done) { reported.push_back(done); }),
            kStatusSuccess);
  // Only the last progress report is fixed, at the total of 75; how many come before it is left
  // open.
  EXPECT_EQ(reported.back(), records.size());
  std::vector<Record> stored;
  ASSERT_EQ(file->Scan([&](const Record& record) {
    stored.push_back(record);
    return true;
  }),
            kStatusSuccess);
  EXPECT_EQ(stored, records);
}

TEST(StatusMappingTest, SqliteResultCodes) {
  struct Case {
    int resultCode;
    int systemErrno;
    Status status;
  };
  // SQLITE_IOERR_READ and SQLITE_CONSTRAINT_PRIMARYKEY are extended result codes, so the mapping
  // has to handle those as well as primary ones. SQLITE_CANTOPEN says nothing about the cause, so
  // errno decides: EACCES gives permission denied, while ENOENT, or no errno at all, gives file
  // not found.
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
