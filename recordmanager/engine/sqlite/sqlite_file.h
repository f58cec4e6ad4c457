// What the SQLite engine's sources share: a forecast file open through SQLite, and the few
// pieces of SQLite's interface that every part of it uses. For this folder's sources alone; the
// engine's users see only sqlite_engine.h (and the format, format.h).
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "recordmanager/engine/sqlite/log_overlay.h"
#include "recordmanager/engine/sqlite/sqlite_engine.h"
#include "recordmanager/engine/storage_engine.h"

namespace recordmanager::sqlite {

inline Status StatusOf(sqlite3* db, int rc) {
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

inline int Execute(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// What every file of one engine shares.
struct EngineSettings {
  std::string vfs;  // empty: SQLite's default
  const char* Vfs() const { return vfs.empty() ? nullptr : vfs.c_str(); }
};

// What tells one file from another at a path, and a file from itself changed in place.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  nlink_t links = 0;

  // The same file, not written, truncated, linked or renamed since.
  bool Unchanged(const FileIdentity& other) const;
};

// The identity of the file `path` names (symbolic links followed); false when there is none.
bool IdentityOf(const std::string& path, FileIdentity& identity);

// What can be wrong with a row as read: the record is not 96 bytes long, its key is not a string
// of bytes (a key of text sorts before every other, on the wrong side of every search), the
// record does not begin with the row's key, or does not match its checksum.
enum class RowDamage { kIntact, kLength, kKeyType, kKey, kChecksum };

// Checks the row `statement` is on, whose columns are those of every read of records (format.h):
// the key, the record and, when `checksummed`, the checksum. Two comparisons and one CRC of 108
// bytes.
RowDamage CheckRow(sqlite3_stmt* statement, bool checksummed);

// One forecast file open through SQLite. It is only ever read where it lies: a connection is
// read-only and immutable (no lock, no log, nothing written beside the file, so any user who
// may read the file may read it, in any directory), and kept while the path still names the same
// file, unchanged; a load or a replacement builds a new file and renames it over the name
// (new_file.h), which the next call sees. Its sources are split by what the calls do: the
// connection and the file's identity (sqlite_file.cpp), the reads (sqlite_reads.cpp), the loads
// and replacements (sqlite_writes.cpp) and the check (sqlite_check.cpp).
class SqliteFile final : public StorageFile {
 public:
  SqliteFile(std::shared_ptr<const EngineSettings> settings, std::string path)
      : settings_(std::move(settings)), path_(std::move(path)) {}

  ~SqliteFile() override { Disconnect(); }

  // Opens the file: see Connect.
  Status Open() { return Connect(); }

  const FileDefinition& Definition() const override { return definition_; }

  Status GetLessThanOrEqual(const Key& key, Record& record) override {
    return Call([&] { return Search(key, record); });
  }

  // The caller goes idle: the connection goes if the path now names another file or the file was
  // changed in place, so that an idle session holds nothing of a file that was replaced.
  void Idle() override;

  Status Count(std::uint64_t& count) override {
    return Call([&] { return CountRecords(count); });
  }

  Status Scan(const std::function<bool(const Record&)>& visit) override {
    return Call([&] { return ScanRecords(visit); });
  }

  Outcome InsertAll(std::span<const Record* const> records, std::size_t& failedIndex,
                    const std::function<void(std::size_t)>& progress) override {
    const Status status = Call([&] { return Write(records, false, failedIndex, progress); });
    return {.status = status, .systemError = systemError_, .detail = {}};
  }

  Outcome ReplaceAll(std::span<const Record* const> records, std::size_t& failedIndex,
                     const std::function<void(std::size_t)>& progress) override {
    const Status status = Call([&] { return Write(records, true, failedIndex, progress); });
    return {.status = status, .systemError = systemError_, .detail = {}};
  }

  Status LastUpdate(UpdateNote& note) override {
    return Call([&] { return ReadLastUpdate(note); });
  }

  // SQLite's integrity check (every page, every tree's order and free space, every NOT NULL),
  // then every record as the reads check it. A read that SQLite finds corrupt is damage too, and
  // ends that part of the check.
  Status Check(const std::function<void(const std::string&)>& problem,
               std::uint64_t& records) override;

 private:
  // Runs one call on the connection, opened afresh first when the file it was opened on is no
  // longer what the path names.
  template <typename Body>
  Status Call(const Body& body) {
    systemError_ = 0;
    Status status = Ready();
    if (status == kStatusSuccess) {
      status = body();
    }
    if (systemError_ == 0 && status != kStatusSuccess && db_ != nullptr) {
      systemError_ = sqlite3_system_errno(db_);
    }
    return status;
  }

  // The connection as the next call needs it: kept when the path still names the file it was
  // opened on, unchanged; else opened again on what the path names now.
  Status Ready();

  bool StillTheSame() const;

  // Opens the file the path names now; a file with two names is refused. A file of an earlier
  // build (in WAL mode) whose own log beside it holds committed pages is read through them;
  // any other log beside a file is never read.
  Status Connect();

  void Disconnect();

  // Opens the SQLite connection on `real_`, through `overlay` when it is set.
  Status OpenConnection(const LogOverlay* overlay);

  // The first bytes of the database file (fewer when it is shorter), read through the
  // connection. The status of the read.
  Status ReadStart(std::size_t size, std::vector<std::uint8_t>& bytes) const;

  bool LooksDamaged() const;

  // The log beside a file of an earlier build, when it holds committed pages and is the file's.
  std::unique_ptr<LogOverlay> OwnLog(const std::vector<std::uint8_t>& header) const;

  // Checks that the database is a forecast file of the supported definition and prepares the
  // lookup.
  Status Initialize();

  Status Search(const Key& key, Record& record);

  Status CountRecords(std::uint64_t& count);

  Status ScanRecords(const std::function<bool(const Record&)>& visit);

  Status ReadLastUpdate(UpdateNote& note);

  // Under the file's writer lock, builds the file's next state whole beside it (the file's
  // records and `records`, or with `replace` `records` alone), with a note of the update, and
  // renames it over the file.
  Status Write(std::span<const Record* const> records, bool replace, std::size_t& failedIndex,
               const std::function<void(std::size_t)>& progress);

  // Whether the file holds no record.
  bool Empty();

  // Copies the file's pages into the new file open on `to`; SQLite's result.
  int CopyPages(sqlite3* to);

  // Adds `records` to the copy of the file open on `to`, in key order.
  Status AddAmong(sqlite3* to, bool checksummed, std::span<const Record* const> records,
                  std::size_t& failedIndex, const std::function<void(std::size_t)>& progress);

  // Fills the new file open on `to` with the file's records (but for a replacement) and
  // `records`, merged in key order.
  Status Fill(sqlite3* to, bool checksummed, std::span<const Record* const> records, bool replace,
              std::size_t& failedIndex, const std::function<void(std::size_t)>& progress);

  Status CheckInTransaction(const std::function<void(const std::string&)>& problem,
                            std::uint64_t& records);

  // The keys of the records against the key index, each side read whole: a key on one side
  // only is damage.
  template <typename Stopped>
  Status CheckKeyIndex(const std::function<void(const std::string&)>& problem,
                       const Stopped& stopped);

  // The record of the row `statement` is on, once CheckRow finds nothing wrong with it.
  Status CopyRecord(sqlite3_stmt* statement, Record& record) const;

  // The key index's answer to the search for `key` against the records' answer: `found` (null
  // when the records hold no key at or below it, `status` kStatusKeyNotFound). `status` when
  // both agree, kStatusFileCorrupt when they do not.
  Status MatchIndexed(const Key& key, const Record* found, Status status);

  // Runs a search of one row for `key`: the row's record, once checked; kStatusKeyNotFound when
  // there is no row.
  Status ReadOne(sqlite3_stmt* statement, const Key& key, Record& record) const;

  std::shared_ptr<const EngineSettings> settings_;
  const std::string path_;  // as the caller named it
  std::string real_;        // what it resolved to at the last open
  FileIdentity identity_;
  bool walForm_ = false;                 // in WAL mode, as earlier builds made files
  std::unique_ptr<LogOverlay> overlay_;  // its own log, read with it
  sqlite3* db_ = nullptr;
  int systemError_ = 0;
  FileDefinition definition_;
  // Format version 2: each record keeps a checksum, and the key index stands beside them.
  bool checksummed_ = false;
  Statement getLessThanOrEqual_;
  Statement getAbove_;    // the first row above a search's key (format version 1)
  Statement getIndexed_;  // the same search in the key index (format version 2)
};

}  // namespace recordmanager::sqlite
