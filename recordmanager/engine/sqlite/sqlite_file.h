// What the SQLite engine's sources share: a forecast file open through SQLite, and the few
// pieces of SQLite's interface that every part of it uses. For this folder's sources alone; the
// engine's users see only sqlite_engine.h (and the format, format.h).
#pragma once

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "recordmanager/engine/sqlite/log_owner.h"
#include "recordmanager/engine/sqlite/open_files.h"
#include "recordmanager/engine/sqlite/shm_guard.h"
#include "recordmanager/engine/sqlite/sqlite_engine.h"
#include "recordmanager/engine/storage_engine.h"

namespace recordmanager::sqlite {

// How long a statement waits for another connection's lock before it gives up (kStatusFileLocked).
inline constexpr int kBusyTimeoutMs = static_cast<int>(kLockWaitLimit.count());
// How long a load waits for the daemon's readers to leave the log before it gives the log back
// (after it commits, or fails): a session leaves once it has had no call for kIdleAfterMs, and a
// session that calls without a pause renews its snapshot within kSnapshotLifetime.
inline constexpr int kReclaimWaitMs = 500;
// A snapshot that searches share lives at most this long, whatever the calls: a writer's
// checkpoint waits for it to end.
inline constexpr std::chrono::milliseconds kSnapshotLifetime{100};
static_assert(kSnapshotLifetime.count() < kReclaimWaitMs,
              "a load waits out the longest snapshot before it gives its log back");
static_assert(kIdleAfterMs < kReclaimWaitMs,
              "a load waits for idle sessions to leave the log before it gives its log back");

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

// The first copy of the WAL-index header at the start of a database's shared memory, as the
// WAL file format lays it out: every commit, by any connection, changes it (its change counter,
// frame count and checksums), and a reader compares it to tell whether its snapshot is current.
inline constexpr std::size_t kWalIndexHeaderSize = 48;
using WalIndexHeader = std::array<std::uint8_t, kWalIndexHeaderSize>;

// What every file of one engine shares.
struct EngineSettings {
  std::string vfs;  // empty: SQLite's default
  EngineUse use = EngineUse::kUtility;
  const char* Vfs() const { return vfs.empty() ? nullptr : vfs.c_str(); }
};

// A state for a file's header: what each commit of ours stamps, so that a log can be told to be
// the file's own (see log_owner.h). Never 0, which files made before the stamps hold.
std::uint32_t NewFileState();

// Why nothing can be written beside `path`: kStatusPermissionDenied on a read-only file system or
// in a directory the user cannot write, kStatusDiskFull when its file system has no room or no
// inodes left; kStatusSuccess when none of these is so.
Status PlaceStatus(const std::string& path);

// What can be wrong with a row as read: the record is not 96 bytes long, its key is not a string
// of bytes (a key of text sorts before every other, on the wrong side of every search), the
// record does not begin with the row's key, or does not match its checksum.
enum class RowDamage { kIntact, kLength, kKeyType, kKey, kChecksum };

// Checks the row `statement` is on, whose columns are those of every read of records (format.h):
// the key, the record and, when `checksummed`, the checksum. Two comparisons and one CRC of 108
// bytes.
RowDamage CheckRow(sqlite3_stmt* statement, bool checksummed);

// One forecast file open through SQLite, listed among the process's connections (open_files.h)
// by the file's real path. Its sources are split by what the calls do: the connection and the
// file's identity (sqlite_file.cpp), the reads (sqlite_reads.cpp), the loads and replacements
// (sqlite_writes.cpp) and the check (sqlite_check.cpp).
class SqliteFile final : public StorageFile, public HeldFile {
 public:
  SqliteFile(std::shared_ptr<const EngineSettings> settings, std::string path, OpenMode mode)
      : settings_(std::move(settings)), path_(std::move(path)), mode_(mode) {}

  ~SqliteFile() override;

  // Opens the file: see Connect.
  Status Open();

  const FileDefinition& Definition() const override { return definition_; }

  // Back-to-back searches share one read transaction: starting a transaction for each search
  // costs more than the search itself (locks in the shared memory, a look at the file). The
  // snapshot is kept only while nothing has been committed since it began, which the WAL-index
  // header tells, so every search still sees every commit made before it; it lives no longer
  // than kSnapshotLifetime; and it is given up whenever the caller goes idle, so that no writer's
  // checkpoint waits for it.
  Status GetLessThanOrEqual(const Key& key, Record& record) override {
    return Call([&] { return Search(key, record); });
  }

  // The caller goes idle: the snapshot goes, and so does the connection if the path now names
  // another file or the file was changed in place, so that an idle session holds nothing of a
  // file that was replaced.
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

  // Closes the connection without a checkpoint when this is the daemon (which never writes a
  // log into a file: it may hold a file for days, during which the path may come to name
  // another) or when the file changed since it was opened; the connection of a utility that
  // finds its file as it opened it lets SQLite tidy the log away as the last one closes.
  void Disconnect() override;

 private:
  // Runs one call on the connection: opened afresh first when the file it was opened on is no
  // longer what the path names, and closed after it when it touched a log index that another
  // program cut short.
  template <typename Body>
  Status Call(const Body& body) {
    std::lock_guard lock(use);
    Status status = Ready();
    if (status == kStatusSuccess) {
      status = body();
    }
    if (TakeSharedMemoryFault()) {
      Disconnect();
      status = kStatusIoError;
    }
    systemError_ = status == kStatusSuccess || db_ == nullptr ? 0 : sqlite3_system_errno(db_);
    return status;
  }

  // The connection as the next call needs it: kept when the path still names the file it was
  // opened on, unchanged; else opened again on what the path names now.
  Status Ready();

  bool StillTheSame(const std::string& path) const;

  // Opens the file the path names now. Before SQLite looks at its log: every connection of this
  // process on the file the path named before closes (`drainAll`: every connection on the path,
  // after another program cut a log index short); a log that belongs to another file is set
  // aside; a file with two names is refused. A file that cannot be read where it is for want of
  // a place for its log index (a read-only place) is read as it stands, when it has no log.
  Status Connect(bool drainAll);

  // A file that reads as damaged may only have been met through a log index that another
  // program keeps from before the file was copied over or moved in: the index's header still
  // gives the old file's size. Closes this connection, and every other of this process on the
  // path, then waits (up to kClaimWait) until no program uses the index, so that the next
  // connection builds it afresh. False when nothing else used it (the damage is the file's) or
  // another program kept it all that time.
  bool WaitForAFreshIndex();

  // Opens the SQLite connection (`asItStands`: read-only, without a log, as SQLite's immutable
  // files are read). A file the user may only read is opened read-only for searches.
  Status OpenConnection(bool asItStands);

  // Finalises the prepared statements, which a connection must do before it closes.
  void ResetStatements();

  // Closes a connection that was never made ready, leaving the file as it was.
  void CloseUninitialized();

  // The first bytes of the database file (fewer when it is shorter), read through the
  // connection's own file handle: a descriptor of our own, once closed, would drop the locks
  // SQLite holds on the file. The status of the read.
  Status ReadStart(std::size_t size, std::vector<std::uint8_t>& bytes) const;

  bool LooksDamaged() const;

  bool LogIsEmpty() const;

  // Whether the log beside the file belongs to another file (kOther), read from the log and the
  // file's header as they are now. kStatusSuccess, or the status of a failed read.
  Status JudgeLogBeside(LogOwner& owner) const;

  // Before SQLite reads the log beside the file: a log that belongs to another file is renamed
  // out of the way (named so that it says what it is), and the log index made from it removed.
  // Where it cannot be moved (a read-only place), the file is read as it stands
  // (`asItStands`), without any log, when that is all that is asked of it.
  Status SetAsideLogOfAnotherFile(bool& asItStands);

  // Checks that the database is a forecast file of the supported definition and prepares the
  // lookup.
  Status Initialize();

  Status Search(const Key& key, Record& record);

  Status CountRecords(std::uint64_t& count);

  Status ScanRecords(const std::function<bool(const Record&)>& visit);

  Status ReadLastUpdate(UpdateNote& note);

  // Adds `records` (or, with `replace`, makes them the file's records) in one transaction that
  // also notes the update and stamps the file with a new state; then gives the log back.
  Status Write(std::span<const Record* const> records, bool replace, std::size_t& failedIndex,
               const std::function<void(std::size_t)>& progress);

  // Commits the state the file's header already holds, so that the log holds it as well (the
  // header is on the first page, which every commit of the stamp writes to the log): the log
  // is then recognisably this file's, whatever commits follow, until it is given back.
  Status StampCurrentState();

  // Keeps what this update was and when it committed, in the update's own transaction (the one
  // row of forecast_updates, made on the first update of a file older than it).
  Status NoteUpdate(bool replace, std::size_t records);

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

  // Binds `rows` to a statement that inserts that many rows, and runs it.
  int InsertRows(sqlite3_stmt* statement, std::span<const Record* const> rows) const;

  Status InsertInTransaction(std::span<const Record* const> records, std::size_t& failedIndex,
                             const std::function<void(std::size_t)>& progress);

  // Adds the keys of records just added to the key index. Every key is new to the records, so
  // a key the index holds already means the file is damaged.
  Status InsertKeys(std::span<const Record* const> records);

  // Copies what the log holds into the database and cuts the log to nothing. A transaction
  // that is rolled back leaves the pages it wrote in the log, and SQLite writes over them later
  // but never shortens the file: only the last connection to close removes it, and the daemon
  // may hold the file for days. So a load gives back what it wrote, and first what one killed
  // earlier left. This tries for up to `waitMs` while readers are in the log; if they stay, the
  // next load reclaims it. It tries again and again rather than wait in SQLite's busy handler:
  // that waits for the lock of the oldest reader's place in the log, which a reader that
  // searches without pause takes again the moment it renews its snapshot, while a new attempt
  // sees that the reader has moved on and copies that much further; once all is copied, renewed
  // snapshots read the database alone and the log can be cut.
  void ReclaimLog(int waitMs);

  // The database's shared memory, where its WAL-index lives; searches hold no snapshot without
  // it (a file not in WAL mode, or a VFS without shared memory).
  void FindWalIndex();

  WalIndexHeader ReadWalIndexHeader() const;

  void EndSnapshot();

  std::shared_ptr<const EngineSettings> settings_;
  const std::string path_;  // as the caller named it
  const OpenMode mode_;
  std::string real_;  // what it resolved to at the last open, as listed in openfiles
  sqlite3* db_ = nullptr;
  int systemError_ = 0;
  std::uint64_t faultsSeen_ = 0;  // the process's faults of log indexes when it was opened
  FileDefinition definition_;
  // Format version 2: each record keeps a checksum, and the key index stands beside them.
  bool checksummed_ = false;
  Statement getLessThanOrEqual_;
  Statement getAbove_;    // the first row above a search's key (format version 1)
  Statement getIndexed_;  // the same search in the key index (format version 2)
  Statement begin_;
  Statement commit_;
  const volatile std::uint8_t* walIndex_ = nullptr;
  WalIndexHeader snapshotHeader_{};
  std::chrono::steady_clock::time_point snapshotBegan_;
  bool snapshotHeld_ = false;
};

}  // namespace recordmanager::sqlite
