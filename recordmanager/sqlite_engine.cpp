#include "recordmanager/sqlite_engine.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "recordmanager/status.h"

namespace recordmanager {

namespace {

// Marks a database as a forecast file ("FCST"), so that any other SQLite database is refused
// before its tables are looked at.
constexpr int kApplicationId = 0x46435354;

// The one row that says what the last load or replacement was (kind 0 added records, 1 replaced
// them) and when it committed (seconds since 1970). Files made before it get it at their next
// update.
constexpr std::string_view kUpdatesTable =
    "CREATE TABLE IF NOT EXISTS forecast_updates("
    " kind INTEGER NOT NULL, at INTEGER NOT NULL, records INTEGER NOT NULL)";

// A new forecast file's tables, its one definition row (the supported definition) and its mark.
std::string Schema() {
  const FileDefinition definition;
  return "CREATE TABLE forecast_definition("
         " format_version INTEGER NOT NULL, record_length INTEGER NOT NULL,"
         " key_offset INTEGER NOT NULL, key_length INTEGER NOT NULL, duplicates INTEGER NOT NULL);"
         "INSERT INTO forecast_definition VALUES(" +
         std::to_string(definition.formatVersion) + ", " + std::to_string(definition.recordLength) +
         ", " + std::to_string(definition.keyOffset) + ", " + std::to_string(definition.keyLength) +
         ", " + (definition.duplicatesAllowed ? "1" : "0") +
         ");"
         "CREATE TABLE forecast_records("
         " record_key BLOB PRIMARY KEY NOT NULL, record BLOB NOT NULL, checksum INTEGER NOT NULL)"
         " WITHOUT ROWID;"
         "CREATE TABLE forecast_keys(record_key BLOB PRIMARY KEY NOT NULL) WITHOUT ROWID;" +
         std::string(kUpdatesTable) + ";PRAGMA application_id = " + std::to_string(kApplicationId) +
         ";";
}

constexpr int kBusyTimeoutMs = 10000;
// How long a failed load waits for the daemon's readers to leave the log before it cuts the log
// short: a session leaves once it has had no call for 50 ms.
constexpr int kReclaimWaitMs = 250;

// Rows one INSERT adds during InsertAll: SQLite spends less than half as much on a row of a
// multi-row INSERT as on a one-row INSERT. A multi-row statement keeps a copy of the pages it
// changes so that it alone can be undone, which SQLite holds in memory up to 64 KB and writes
// to a temporary file beyond; 32 rows stay well within that (measured: 64 rows still do, 128
// rows do not).
constexpr std::size_t kBatchRows = 32;
// Keys one INSERT adds to the key index: its rows are a ninth the size, so more fit the same
// undo copy.
constexpr std::size_t kKeyBatchRows = 128;

// INSERT INTO forecast_records VALUES(?, ?, ?), (?, ?, ?), ... for `rows` rows of `columns`
// columns each.
std::string InsertSql(std::size_t rows, int columns) {
  const std::string row = columns == 3 ? "(?, ?, ?)" : "(?, ?)";
  std::string sql = "INSERT INTO forecast_records VALUES" + row;
  for (std::size_t i = 1; i < rows; ++i) {
    sql += ", " + row;
  }
  return sql;
}

// The checksum kept beside a record in format version 2: the CRC-32 of the record's key (its
// first 12 bytes, as the key column holds them) followed by the whole record.
std::int64_t Checksum(const std::uint8_t* record) {
  const uLong crc = crc32_z(crc32_z(0, record, kKeyLength), record, kRecordLength);
  return static_cast<std::int64_t>(crc);
}

// What can be wrong with a row as read: the record is not 96 bytes long, does not begin with the
// row's key, or does not match its checksum.
enum class RowDamage { kIntact, kLength, kKey, kChecksum };

// Checks the row `statement` is on, whose columns are record_key, record and, when `checksummed`,
// checksum. Two comparisons and one CRC of 108 bytes.
RowDamage CheckRow(sqlite3_stmt* statement, bool checksummed) {
  const auto* record = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, 1));
  if (record == nullptr || sqlite3_column_bytes(statement, 1) != static_cast<int>(kRecordLength)) {
    return RowDamage::kLength;
  }
  const void* key = sqlite3_column_blob(statement, 0);
  if (key == nullptr || sqlite3_column_bytes(statement, 0) != static_cast<int>(kKeyLength) ||
      std::memcmp(key, record, kKeyLength) != 0) {
    return RowDamage::kKey;
  }
  if (checksummed && (sqlite3_column_type(statement, 2) != SQLITE_INTEGER ||
                      sqlite3_column_int64(statement, 2) != Checksum(record))) {
    return RowDamage::kChecksum;
  }
  return RowDamage::kIntact;
}

// A line for Check about a damaged row (see CheckRow).
std::string DescribeDamage(sqlite3_stmt* statement, RowDamage damage) {
  const auto column = [&](int i) {
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, i));
    const int size = sqlite3_column_bytes(statement, i);
    return bytes == nullptr ? std::span<const std::uint8_t>()
                            : std::span(bytes, static_cast<std::size_t>(size));
  };
  const std::string where = "record of key \"" + PrintableKey(column(0)) + "\"";
  switch (damage) {
    case RowDamage::kLength:
      return where + " is " + std::to_string(column(1).size()) + " bytes long, not " +
             std::to_string(kRecordLength);
    case RowDamage::kKey:
      return where + " begins with \"" + PrintableKey(column(1).first(kKeyLength)) + "\"";
    case RowDamage::kChecksum:
      return where + " does not match its checksum";
    case RowDamage::kIntact:
      break;
  }
  return where;
}

void InitializeSqlite() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The default memory statistics take a global lock on every allocation, which serialises
    // the daemon's sessions; nothing here reads them.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_initialize();
  });
}

Status StatusOf(sqlite3* db, int rc) {
  return StatusFromSqlite(rc, sqlite3_system_errno(db));
}

// A prepared statement, finalised on every way out.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(statement_); }
  int Prepare(sqlite3* db, const char* sql) {
    Reset();
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr);
  }
  sqlite3_stmt* get() const { return statement_; }
  void Reset() {
    sqlite3_finalize(statement_);
    statement_ = nullptr;
  }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

int Execute(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// The first copy of the WAL-index header at the start of a database's shared memory, as the
// WAL file format lays it out: every commit, by any connection, changes it (its change counter,
// frame count and checksums), and a reader compares it to tell whether its snapshot is current.
constexpr std::size_t kWalIndexHeaderSize = 48;
constexpr int kWalIndexRegionSize = 32768;
using WalIndexHeader = std::array<std::uint8_t, kWalIndexHeaderSize>;

class SqliteFile final : public StorageFile {
 public:
  explicit SqliteFile(sqlite3* db) : db_(db) {}
  ~SqliteFile() override {
    EndSnapshot();
    getLessOrEqual_.Reset();
    getAbove_.Reset();
    getIndexed_.Reset();
    begin_.Reset();
    commit_.Reset();
    sqlite3_close_v2(db_);
  }

  // Checks that the database is a forecast file of the supported definition and prepares the
  // lookup.
  Status Initialize(OpenMode mode) {
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    Statement query;
    int rc = query.Prepare(db_, "PRAGMA application_id");
    if (rc != SQLITE_OK) {
      return StatusOf(db_, rc);
    }
    rc = sqlite3_step(query.get());
    if (rc != SQLITE_ROW) {
      return StatusOf(db_, rc);
    }
    if (sqlite3_column_int(query.get(), 0) != kApplicationId) {
      return kStatusNotForecastFile;
    }
    rc = query.Prepare(db_,
                       "SELECT format_version, record_length, key_offset, key_length, duplicates"
                       " FROM forecast_definition");
    if (rc != SQLITE_OK) {
      return StatusOf(db_, rc);
    }
    rc = sqlite3_step(query.get());
    if (rc == SQLITE_DONE) {
      return kStatusNotForecastFile;
    }
    if (rc != SQLITE_ROW) {
      return StatusOf(db_, rc);
    }
    definition_.formatVersion = sqlite3_column_int64(query.get(), 0);
    definition_.recordLength = sqlite3_column_int64(query.get(), 1);
    definition_.keyOffset = sqlite3_column_int64(query.get(), 2);
    definition_.keyLength = sqlite3_column_int64(query.get(), 3);
    definition_.duplicatesAllowed = sqlite3_column_int64(query.get(), 4) != 0;
    const FileDefinition supported;
    if (definition_.formatVersion < kOldestFormatVersion ||
        definition_.formatVersion > kFormatVersion ||
        definition_.recordLength != supported.recordLength ||
        definition_.keyOffset != supported.keyOffset ||
        definition_.keyLength != supported.keyLength ||
        definition_.duplicatesAllowed != supported.duplicatesAllowed) {
      return kStatusUnsupportedDefinition;
    }
    if (mode == OpenMode::kMaintenance) {
      // Sized for a load in key order, which works on the rightmost pages of the tree: the pages
      // it leaves behind go to the log before the commit (uncommitted until then), so a cache
      // of a fixed size serves a load of any size. With less than about 700 pages (2.8 MB of
      // 4 KB pages), SQLite was measured to reread and rewrite most pages once more during
      // loads of 100,000 to 1,000,000 records; 8 MB keeps well clear of that.
      Execute(db_, "PRAGMA cache_size = -8192");
    } else {
      // Searches read the file's pages where the system's page cache holds them, shared by
      // every session, instead of copying each into a page cache of the connection's own.
      Execute(db_, "PRAGMA mmap_size = 1073741824");
      FindWalIndex();
    }
    checksummed_ = definition_.formatVersion >= 2;
    if (!checksummed_) {
      // Records with checksums in a file that says it has none: its definition is damaged, and
      // believing it would skip every checksum.
      Statement checksums;
      if (checksums.Prepare(db_, "SELECT checksum FROM forecast_records LIMIT 0") == SQLITE_OK) {
        return kStatusFileCorrupt;
      }
    }
    rc = getLessOrEqual_.Prepare(db_, ("SELECT " + Columns() +
                                       " FROM forecast_records WHERE record_key <= ?1"
                                       " ORDER BY record_key DESC LIMIT 1")
                                          .c_str());
    if (rc == SQLITE_OK && checksummed_) {
      rc = getIndexed_.Prepare(db_,
                               "SELECT record_key FROM forecast_keys WHERE record_key <= ?1"
                               " ORDER BY record_key DESC LIMIT 1");
    } else if (rc == SQLITE_OK) {
      rc = getAbove_.Prepare(db_, ("SELECT " + Columns() +
                                   " FROM forecast_records WHERE record_key > ?1"
                                   " ORDER BY record_key LIMIT 1")
                                      .c_str());
    }
    if (rc == SQLITE_OK && walIndex_ != nullptr) {
      rc = begin_.Prepare(db_, "BEGIN");
      if (rc == SQLITE_OK) {
        rc = commit_.Prepare(db_, "COMMIT");
      }
    }
    return StatusOf(db_, rc);
  }

  const FileDefinition& Definition() const override { return definition_; }

  // Back-to-back searches share one read transaction: starting a transaction for each search
  // costs more than the search itself (locks in the shared memory, a look at the file). The
  // snapshot is kept only while nothing has been committed since it began, which the WAL-index
  // header tells, so every search still sees every commit made before it; and it is given up
  // whenever the caller goes idle, so that no writer's checkpoint waits for it.
  Status GetLessOrEqual(const Key& key, Record& record) override {
    if (walIndex_ != nullptr) {
      if (snapshotHeld_ && ReadWalIndexHeader() != snapshotHeader_) {
        EndSnapshot();
      }
      if (!snapshotHeld_) {
        // The header is read before the transaction begins, so the snapshot is never older
        // than the header it is compared with later.
        snapshotHeader_ = ReadWalIndexHeader();
        snapshotHeld_ = sqlite3_step(begin_.get()) == SQLITE_DONE;
        sqlite3_reset(begin_.get());
      }
    }
    // The row found is checked, and its key is compared with the search's: damage to the tree's
    // pages can lead a search to an intact row on the wrong side of the key. An intact row on
    // the right side can still be the wrong one: a key damaged into a greater one hides its row
    // from the search, and a page of the tree that has lost its last rows hides those, and the
    // search then finds the row before them. So the same search is made in the file's second
    // tree, of the keys alone, which damage to one page cannot change along with the first:
    // both must find the same key.
    Record found;
    Status status = ReadOne(getLessOrEqual_.get(), key, found);
    if (status == kStatusSuccess && std::memcmp(found.data(), key.data(), kKeyLength) > 0) {
      status = kStatusFileCorrupt;
    }
    if (checksummed_ && (status == kStatusSuccess || status == kStatusKeyNotFound)) {
      status = MatchIndexed(key, status == kStatusSuccess ? &found : nullptr, status);
    } else if (status == kStatusSuccess) {
      // A file without the second tree: the first row above the key is checked as well, which
      // finds a key damaged into a greater one.
      Record above;
      status = ReadOne(getAbove_.get(), key, above);
      if (status == kStatusSuccess && std::memcmp(above.data(), key.data(), kKeyLength) <= 0) {
        status = kStatusFileCorrupt;
      }
      if (status == kStatusKeyNotFound) {
        status = kStatusSuccess;
      }
    }
    if (status == kStatusSuccess) {
      record = found;
    }
    if (status != kStatusSuccess && status != kStatusKeyNotFound) {
      EndSnapshot();
    }
    return status;
  }

  void Idle() override { EndSnapshot(); }

  int SystemError() const override { return sqlite3_system_errno(db_); }

  Status Count(std::uint64_t& count) override {
    EndSnapshot();
    Statement query;
    int rc = query.Prepare(db_, "SELECT count(*) FROM forecast_records");
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(query.get());
    }
    if (rc != SQLITE_ROW) {
      return StatusOf(db_, rc);
    }
    count = static_cast<std::uint64_t>(sqlite3_column_int64(query.get(), 0));
    return kStatusSuccess;
  }

  Status Scan(const std::function<bool(const Record&)>& visit) override {
    EndSnapshot();
    Statement query;
    int rc = query.Prepare(
        db_, ("SELECT " + Columns() + " FROM forecast_records ORDER BY record_key").c_str());
    if (rc != SQLITE_OK) {
      return StatusOf(db_, rc);
    }
    // The key index is read alongside: it must hold the same keys, no more and no fewer.
    Statement keys;
    if (checksummed_) {
      rc = keys.Prepare(db_, "SELECT record_key FROM forecast_keys ORDER BY record_key");
      if (rc != SQLITE_OK) {
        return StatusOf(db_, rc);
      }
    }
    Record record{};
    while ((rc = sqlite3_step(query.get())) == SQLITE_ROW) {
      Status status = CopyRecord(query.get(), record);
      if (status == kStatusSuccess && checksummed_) {
        const int indexed = sqlite3_step(keys.get());
        if (indexed != SQLITE_ROW) {
          status = indexed == SQLITE_DONE ? kStatusFileCorrupt : StatusOf(db_, indexed);
        } else if (sqlite3_column_bytes(keys.get(), 0) != static_cast<int>(kKeyLength) ||
                   std::memcmp(sqlite3_column_blob(keys.get(), 0), record.data(), kKeyLength) !=
                       0) {
          status = kStatusFileCorrupt;
        }
      }
      if (status != kStatusSuccess) {
        return status;
      }
      if (!visit(record)) {
        return kStatusSuccess;
      }
    }
    if (rc == SQLITE_DONE && checksummed_) {
      rc = sqlite3_step(keys.get());
      if (rc == SQLITE_ROW) {
        return kStatusFileCorrupt;
      }
    }
    return rc == SQLITE_DONE ? kStatusSuccess : StatusOf(db_, rc);
  }

  Status InsertAll(std::span<const Record* const> records, std::size_t& failedIndex,
                   const std::function<void(std::size_t)>& progress) override {
    return Write(records, false, failedIndex, progress);
  }

  Status ReplaceAll(std::span<const Record* const> records, std::size_t& failedIndex,
                    const std::function<void(std::size_t)>& progress) override {
    return Write(records, true, failedIndex, progress);
  }

  Status LastUpdate(UpdateNote& note) override {
    EndSnapshot();
    note = {};
    Statement query;
    if (query.Prepare(db_, "SELECT kind, at, records FROM forecast_updates") != SQLITE_OK) {
      // A file made before updates were noted, and not loaded since.
      return StatusOf(db_, sqlite3_errcode(db_)) == kStatusNotForecastFile
                 ? kStatusSuccess
                 : StatusOf(db_, sqlite3_errcode(db_));
    }
    const int rc = sqlite3_step(query.get());
    if (rc == SQLITE_ROW) {
      note.known = true;
      note.replaced = sqlite3_column_int(query.get(), 0) == 1;
      note.unixSeconds = sqlite3_column_int64(query.get(), 1);
      note.records = static_cast<std::uint64_t>(sqlite3_column_int64(query.get(), 2));
      return kStatusSuccess;
    }
    return rc == SQLITE_DONE ? kStatusSuccess : StatusOf(db_, rc);
  }

  // SQLite's integrity check (every page, every tree's order and free space, every NOT NULL),
  // then every record as the reads check it. A read that SQLite finds corrupt is damage too, and
  // ends that part of the check.
  Status Check(const std::function<void(const std::string&)>& problem,
               std::uint64_t& records) override {
    EndSnapshot();
    records = 0;
    Execute(db_, "BEGIN");
    Status status = CheckInTransaction(problem, records);
    Execute(db_, "COMMIT");
    return status;
  }

 private:
  // Adds `records` (or, with `replace`, makes them the file's records) in one transaction, and
  // notes the update in the file.
  Status Write(std::span<const Record* const> records, bool replace, std::size_t& failedIndex,
               const std::function<void(std::size_t)>& progress) {
    EndSnapshot();
    // What a killed load left goes at once if no reader is in the log; a load never waits for
    // that, since searches that come back to back keep their place in it.
    ReclaimLog(0);
    int rc = Execute(db_, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) {
      return StatusOf(db_, rc);
    }
    Status status = kStatusSuccess;
    if (replace) {
      rc = Execute(db_, checksummed_ ? "DELETE FROM forecast_records; DELETE FROM forecast_keys"
                                     : "DELETE FROM forecast_records");
      status = StatusOf(db_, rc);
    }
    if (status == kStatusSuccess) {
      status = InsertInTransaction(records, failedIndex, progress);
    }
    if (status == kStatusSuccess) {
      status = NoteUpdate(replace, records.size());
    }
    if (status == kStatusSuccess) {
      rc = Execute(db_, "COMMIT");
      status = StatusOf(db_, rc);
    }
    if (status != kStatusSuccess && !sqlite3_get_autocommit(db_)) {
      Execute(db_, "ROLLBACK");
    }
    if (status != kStatusSuccess) {
      ReclaimLog(kReclaimWaitMs);
    }
    return status;
  }

  // Keeps what this update was and when it committed, in the update's own transaction (the one
  // row of forecast_updates, made on the first update of a file older than it).
  Status NoteUpdate(bool replace, std::size_t records) {
    int rc = Execute(db_, (std::string(kUpdatesTable) + ";DELETE FROM forecast_updates").c_str());
    Statement insert;
    if (rc == SQLITE_OK) {
      rc = insert.Prepare(db_,
                          "INSERT INTO forecast_updates VALUES(?1, CAST(strftime('%s', 'now')"
                          " AS INTEGER), ?2)");
    }
    if (rc == SQLITE_OK) {
      sqlite3_bind_int(insert.get(), 1, replace ? 1 : 0);
      sqlite3_bind_int64(insert.get(), 2, static_cast<sqlite3_int64>(records));
      rc = sqlite3_step(insert.get());
    }
    return StatusOf(db_, rc);
  }

  Status CheckInTransaction(const std::function<void(const std::string&)>& problem,
                            std::uint64_t& records) {
    const auto stopped = [&](const std::string& what, int rc) {
      const Status status = StatusOf(db_, rc);
      if (status == kStatusFileCorrupt) {
        problem(what + ": the file is corrupt");
      }
      return status == kStatusFileCorrupt ? kStatusSuccess : status;
    };
    Statement integrity;
    int rc = integrity.Prepare(db_, "PRAGMA integrity_check");
    if (rc != SQLITE_OK) {
      return stopped("the storage's check cannot run", rc);
    }
    while ((rc = sqlite3_step(integrity.get())) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(integrity.get(), 0));
      std::string_view lines = text == nullptr ? "" : text;
      // A row is "ok" or one problem, which may take several lines, the first of them naming the
      // database when SQLite has more than one to check.
      while (!lines.empty() && lines != "ok") {
        const std::size_t end = std::min(lines.find('\n'), lines.size());
        const std::string_view line = lines.substr(0, end);
        lines.remove_prefix(std::min(end + 1, lines.size()));
        if (!line.empty() && !line.starts_with("*** in database ")) {
          problem("storage: " + std::string(line));
        }
      }
    }
    if (rc != SQLITE_DONE) {
      if (const Status status = stopped("the storage's check stopped", rc);
          status != kStatusSuccess) {
        return status;
      }
    }
    Statement scan;
    rc = scan.Prepare(
        db_, ("SELECT " + Columns() + " FROM forecast_records ORDER BY record_key").c_str());
    if (rc != SQLITE_OK) {
      return stopped("the records cannot be read", rc);
    }
    std::string last;
    while ((rc = sqlite3_step(scan.get())) == SQLITE_ROW) {
      ++records;
      const RowDamage damage = CheckRow(scan.get(), checksummed_);
      if (damage != RowDamage::kIntact) {
        problem(DescribeDamage(scan.get(), damage));
      } else {
        last = PrintableKey(
            {static_cast<const std::uint8_t*>(sqlite3_column_blob(scan.get(), 0)), kKeyLength});
      }
    }
    if (rc != SQLITE_DONE) {
      return stopped(records == 0 ? std::string("the records cannot be read")
                                  : "the records after \"" + last + "\" cannot be read",
                     rc);
    }
    return checksummed_ ? CheckKeyIndex(problem, stopped) : kStatusSuccess;
  }

  // The keys of the records against the key index, each side read whole: a key on one side
  // only is damage.
  template <typename Stopped>
  Status CheckKeyIndex(const std::function<void(const std::string&)>& problem,
                       const Stopped& stopped) {
    Statement differences;
    int rc = differences.Prepare(
        db_,
        "SELECT record_key, 0 FROM forecast_records"
        " WHERE record_key NOT IN (SELECT record_key FROM forecast_keys)"
        " UNION ALL SELECT record_key, 1 FROM forecast_keys"
        " WHERE record_key NOT IN (SELECT record_key FROM forecast_records) ORDER BY 1");
    if (rc != SQLITE_OK) {
      return stopped("the key index cannot be read", rc);
    }
    while ((rc = sqlite3_step(differences.get())) == SQLITE_ROW) {
      const auto* key = static_cast<const std::uint8_t*>(sqlite3_column_blob(differences.get(), 0));
      const std::string printable =
          PrintableKey({key, static_cast<std::size_t>(sqlite3_column_bytes(differences.get(), 0))});
      problem(sqlite3_column_int(differences.get(), 1) == 0
                  ? "record of key \"" + printable + "\" is missing from the key index"
                  : "key \"" + printable + "\" of the key index has no record");
    }
    if (rc != SQLITE_DONE) {
      return stopped("the key index cannot be read", rc);
    }
    return kStatusSuccess;
  }

  // The columns every read of records selects, for CheckRow.
  std::string Columns() const {
    return checksummed_ ? "record_key, record, checksum" : "record_key, record";
  }

  // The record of the row `statement` is on, once CheckRow finds nothing wrong with it.
  Status CopyRecord(sqlite3_stmt* statement, Record& record) const {
    if (CheckRow(statement, checksummed_) != RowDamage::kIntact) {
      return kStatusFileCorrupt;
    }
    std::memcpy(record.data(), sqlite3_column_blob(statement, 1), record.size());
    return kStatusSuccess;
  }

  // The key index's answer to the search for `key` against the records' answer: `found` (null
  // when the records hold no key at or below it, `status` kStatusKeyNotFound). `status` when
  // both agree, kStatusFileCorrupt when they do not.
  Status MatchIndexed(const Key& key, const Record* found, Status status) {
    sqlite3_stmt* statement = getIndexed_.get();
    sqlite3_bind_blob(statement, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      const void* indexed = sqlite3_column_blob(statement, 0);
      if (found == nullptr || indexed == nullptr ||
          sqlite3_column_bytes(statement, 0) != static_cast<int>(kKeyLength) ||
          std::memcmp(indexed, found->data(), kKeyLength) != 0) {
        status = kStatusFileCorrupt;
      }
    } else if (rc == SQLITE_DONE) {
      if (found != nullptr) {
        status = kStatusFileCorrupt;
      }
    } else {
      status = StatusOf(db_, rc);
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return status;
  }

  // Runs a search of one row for `key`: the row's record, once checked; kStatusKeyNotFound when
  // there is no row.
  Status ReadOne(sqlite3_stmt* statement, const Key& key, Record& record) const {
    sqlite3_bind_blob(statement, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(statement);
    Status status = kStatusSuccess;
    if (rc == SQLITE_ROW) {
      status = CopyRecord(statement, record);
    } else if (rc == SQLITE_DONE) {
      status = kStatusKeyNotFound;
    } else {
      status = StatusOf(db_, rc);
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return status;
  }

  // Binds `rows` to a statement that inserts that many rows, and runs it.
  int InsertRows(sqlite3_stmt* statement, std::span<const Record* const> rows) const {
    const int columns = checksummed_ ? 3 : 2;
    for (std::size_t row = 0; row < rows.size(); ++row) {
      const int parameter = static_cast<int>(row) * columns + 1;
      sqlite3_bind_blob(statement, parameter, rows[row]->data(), static_cast<int>(kKeyLength),
                        SQLITE_STATIC);
      sqlite3_bind_blob(statement, parameter + 1, rows[row]->data(),
                        static_cast<int>(kRecordLength), SQLITE_STATIC);
      if (checksummed_) {
        sqlite3_bind_int64(statement, parameter + 2, Checksum(rows[row]->data()));
      }
    }
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    return rc;
  }

  Status InsertInTransaction(std::span<const Record* const> records, std::size_t& failedIndex,
                             const std::function<void(std::size_t)>& progress) {
    Statement one;
    Statement batch;
    const int columns = checksummed_ ? 3 : 2;
    int rc = one.Prepare(db_, InsertSql(1, columns).c_str());
    if (rc == SQLITE_OK) {
      rc = batch.Prepare(db_, InsertSql(kBatchRows, columns).c_str());
    }
    if (rc != SQLITE_OK) {
      return StatusOf(db_, rc);
    }
    std::size_t done = 0;
    while (done < records.size()) {
      const std::size_t rows = records.size() - done >= kBatchRows ? kBatchRows : 1;
      const std::span<const Record* const> part = records.subspan(done, rows);
      rc = InsertRows(rows == 1 ? one.get() : batch.get(), part);
      if (rc != SQLITE_DONE && rows > 1 && (rc & 0xff) == SQLITE_CONSTRAINT) {
        // SQLite has undone the whole statement; adding its rows one at a time finds the record
        // at fault.
        for (std::size_t row = 0; row < rows; ++row) {
          rc = InsertRows(one.get(), part.subspan(row, 1));
          if (rc != SQLITE_DONE) {
            failedIndex = done + row;
            return StatusOf(db_, rc);
          }
        }
      } else if (rc != SQLITE_DONE) {
        failedIndex = done;
        return StatusOf(db_, rc);
      }
      done += rows;
      if (progress && done % 65536 == 0) {
        progress(done);
      }
    }
    if (checksummed_) {
      if (const Status status = InsertKeys(records); status != kStatusSuccess) {
        failedIndex = records.size();
        return status;
      }
    }
    if (progress) {
      progress(records.size());
    }
    return kStatusSuccess;
  }

  // Adds the keys of records just added to the key index. Every key is new to the records, so
  // a key the index holds already means the file is damaged.
  Status InsertKeys(std::span<const Record* const> records) {
    std::string sql = "INSERT INTO forecast_keys VALUES(?)";
    Statement one;
    int rc = one.Prepare(db_, sql.c_str());
    for (std::size_t row = 1; row < kKeyBatchRows; ++row) {
      sql += ", (?)";
    }
    Statement batch;
    if (rc == SQLITE_OK) {
      rc = batch.Prepare(db_, sql.c_str());
    }
    std::size_t done = 0;
    while (rc == SQLITE_OK && done < records.size()) {
      const std::size_t rows = records.size() - done >= kKeyBatchRows ? kKeyBatchRows : 1;
      sqlite3_stmt* statement = rows == 1 ? one.get() : batch.get();
      for (std::size_t row = 0; row < rows; ++row) {
        sqlite3_bind_blob(statement, static_cast<int>(row) + 1, records[done + row]->data(),
                          static_cast<int>(kKeyLength), SQLITE_STATIC);
      }
      rc = sqlite3_step(statement);
      sqlite3_reset(statement);
      rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
      done += rows;
    }
    if ((rc & 0xff) == SQLITE_CONSTRAINT) {
      return kStatusFileCorrupt;
    }
    return StatusOf(db_, rc);
  }

  // Copies what the log holds into the database and cuts the log to nothing. A transaction
  // that is rolled back leaves the pages it wrote in the log, and SQLite writes over them later
  // but never shortens the file: only the last connection to close removes it, and the daemon
  // may hold the file for days. So a failed load gives back what it wrote, and a load first
  // gives back what one killed earlier left. This waits up to `waitMs` for readers to leave the
  // log (an idle session leaves at once); if they stay, the next load or close reclaims it.
  void ReclaimLog(int waitMs) {
    sqlite3_busy_timeout(db_, waitMs);
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  }

  // The database's shared memory, where its WAL-index lives; searches hold no snapshot without
  // it (a file not in WAL mode, or a VFS without shared memory).
  void FindWalIndex() {
    Statement mode;
    if (mode.Prepare(db_, "PRAGMA journal_mode") != SQLITE_OK ||
        sqlite3_step(mode.get()) != SQLITE_ROW ||
        std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(mode.get(), 0)), "wal") !=
            0) {
      return;
    }
    // The statements above have opened the WAL and mapped its index; this asks for the same
    // mapping, creating nothing.
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
        file->pMethods->xShmMap == nullptr) {
      return;
    }
    void volatile* region = nullptr;
    if (file->pMethods->xShmMap(file, 0, kWalIndexRegionSize, 0, &region) == SQLITE_OK) {
      walIndex_ = static_cast<const volatile std::uint8_t*>(region);
    }
  }

  WalIndexHeader ReadWalIndexHeader() const {
    std::atomic_thread_fence(std::memory_order_acquire);
    WalIndexHeader header;
    for (std::size_t i = 0; i < header.size(); ++i) {
      header[i] = walIndex_[i];
    }
    return header;
  }

  void EndSnapshot() {
    if (!snapshotHeld_) {
      return;
    }
    snapshotHeld_ = false;
    if (sqlite3_step(commit_.get()) != SQLITE_DONE && !sqlite3_get_autocommit(db_)) {
      Execute(db_, "ROLLBACK");
    }
    sqlite3_reset(commit_.get());
  }

  sqlite3* db_;
  FileDefinition definition_;
  // Format version 2: each record keeps a checksum, and the key index stands beside them.
  bool checksummed_ = false;
  Statement getLessOrEqual_;
  Statement getAbove_;    // the first row above a search's key (format version 1)
  Statement getIndexed_;  // the same search in the key index (format version 2)
  Statement begin_;
  Statement commit_;
  const volatile std::uint8_t* walIndex_ = nullptr;
  WalIndexHeader snapshotHeader_{};
  bool snapshotHeld_ = false;
};

class SqliteEngine final : public StorageEngine {
 public:
  explicit SqliteEngine(std::string vfs) : vfs_(std::move(vfs)) { InitializeSqlite(); }

  Status Create(const std::string& path) override {
    // Claiming the name first makes creation fail on an existing file instead of adopting it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      return StatusFromErrno(errno);
    }
    ::close(fd);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, Vfs());
    if (rc == SQLITE_OK) {
      rc = Execute(db, "PRAGMA journal_mode = WAL");
    }
    if (rc == SQLITE_OK) {
      rc = Execute(db, ("BEGIN;" + Schema() + "COMMIT;").c_str());
    }
    const Status status = StatusOf(db, rc);
    sqlite3_close_v2(db);
    if (status != kStatusSuccess) {
      ::unlink(path.c_str());
      ::unlink((path + "-wal").c_str());
      ::unlink((path + "-shm").c_str());
    }
    return status;
  }

  Status Open(const std::string& path, OpenMode mode, std::unique_ptr<StorageFile>& file) override {
    file.reset();
    if (path.empty() || path.find('\0') != std::string::npos) {
      return kStatusInvalidFileName;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, Vfs());
    if (rc != SQLITE_OK && mode == OpenMode::kReadOnlyUse) {
      // A file the user may only read can still be searched.
      const Status first = StatusOf(db, rc);
      sqlite3_close_v2(db);
      db = nullptr;
      if (first != kStatusPermissionDenied) {
        return first;
      }
      rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, Vfs());
    }
    if (rc != SQLITE_OK) {
      const Status status = StatusOf(db, rc);
      sqlite3_close_v2(db);
      return status;
    }
    auto opened = std::make_unique<SqliteFile>(db);
    const Status status = opened->Initialize(mode);
    if (status == kStatusSuccess) {
      file = std::move(opened);
    }
    return status;
  }

 private:
  const char* Vfs() const { return vfs_.empty() ? nullptr : vfs_.c_str(); }

  std::string vfs_;
};

}  // namespace

Status StatusFromSqlite(int resultCode, int systemErrno) {
  switch (resultCode & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return kStatusSuccess;
    case SQLITE_NOTADB:
    // Our statements are fixed and valid, so a plain error means the tables are not ours.
    case SQLITE_ERROR:
      return kStatusNotForecastFile;
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
      return kStatusFileCorrupt;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return kStatusFileLocked;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return kStatusPermissionDenied;
    case SQLITE_FULL:
      return kStatusDiskFull;
    case SQLITE_CONSTRAINT:
      return kStatusDuplicateKey;
    case SQLITE_CANTOPEN: {
      const Status status = StatusFromErrno(systemErrno);
      return status == kStatusSuccess || status == kStatusIoError ? kStatusFileNotFound : status;
    }
    case SQLITE_IOERR:
      return kStatusIoError;
    default:
      return kStatusInternalError;
  }
}

std::int64_t RecordChecksum(const Record& record) {
  return Checksum(record.data());
}

std::unique_ptr<StorageEngine> MakeSqliteEngine(std::string vfs) {
  return std::make_unique<SqliteEngine>(std::move(vfs));
}

}  // namespace recordmanager
