// A forecast file's loads and replacements: every record in one transaction, in batches, with
// the key index, the note of the update and a new state stamped; then the log given back.
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

#include "recordmanager/engine/record_checksum.h"
#include "recordmanager/engine/sqlite/format.h"
#include "recordmanager/engine/sqlite/sqlite_file.h"

namespace recordmanager::sqlite {

namespace {

// Rows one INSERT adds during InsertAll: SQLite spends less than half as much on a row of a
// multi-row INSERT as on a one-row INSERT. A multi-row statement keeps a copy of the pages it
// changes so that it alone can be undone, which SQLite holds in memory up to 64 KB and writes
// to a temporary file beyond; 32 rows stay well within that (measured: 64 rows still do, 128
// rows do not).
constexpr std::size_t kBatchRows = 32;
// Keys one INSERT adds to the key index: its rows are a ninth the size, so more fit the same
// undo copy.
constexpr std::size_t kKeyBatchRows = 128;

}  // namespace

std::uint32_t NewFileState() {
  std::uint32_t state = 0;
  while (state == 0) {
    sqlite3_randomness(sizeof state, &state);
    state &= 0x7fffffff;  // PRAGMA user_version takes a signed 32-bit value
  }
  return state;
}

Status SqliteFile::Write(std::span<const Record* const> records, bool replace,
                         std::size_t& failedIndex,
                         const std::function<void(std::size_t)>& progress) {
  EndSnapshot();
  // What a killed load left goes at once if no reader is in the log; a load never waits for
  // that, since searches that come back to back keep their place in it.
  ReclaimLog(0);
  Status status = StampCurrentState();
  int rc = SQLITE_OK;
  if (status == kStatusSuccess) {
    rc = Execute(db_, "BEGIN IMMEDIATE");
    status = StatusOf(db_, rc);
  }
  if (status == kStatusSuccess && replace) {
    rc = Execute(db_, format::DeleteAllSql(checksummed_));
    status = StatusOf(db_, rc);
  }
  if (status == kStatusSuccess) {
    status = InsertInTransaction(records, failedIndex, progress);
  }
  if (status == kStatusSuccess) {
    status = NoteUpdate(replace, records.size());
  }
  if (status == kStatusSuccess) {
    rc = Execute(db_, format::StampStateSql(NewFileState()).c_str());
    status = StatusOf(db_, rc);
  }
  if (status == kStatusSuccess) {
    rc = Execute(db_, "COMMIT");
    status = StatusOf(db_, rc);
  }
  if (status != kStatusSuccess && !sqlite3_get_autocommit(db_)) {
    Execute(db_, "ROLLBACK");
  }
  // The log goes back either way: after a failure it holds only pages that no reader needs,
  // and after the commit its pages belong in the file, so that the file stands whole without
  // its log (a file copied away or over is then just the file). Readers in the daemon let go
  // of their snapshots within kSnapshotLifetime, or at once when idle.
  ReclaimLog(kReclaimWaitMs);
  // This connection's own writes changed the file: it is still the file it opened.
  FileIdentity now;
  if (IdentityOf(real_, now).ok() && now.SameFile(identity)) {
    identity = now;
  }
  return status;
}

Status SqliteFile::StampCurrentState() {
  int rc = Execute(db_, "BEGIN IMMEDIATE");
  Statement query;
  if (rc == SQLITE_OK) {
    rc = query.Prepare(db_, format::kReadStateSql);
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(query.get()) == SQLITE_ROW ? SQLITE_OK : sqlite3_errcode(db_);
  }
  if (rc == SQLITE_OK) {
    const std::string stamp = format::StampStateSql(sqlite3_column_int(query.get(), 0));
    query.Reset();
    rc = Execute(db_, stamp.c_str());
  }
  if (rc == SQLITE_OK) {
    rc = Execute(db_, "COMMIT");
  }
  if (rc != SQLITE_OK && !sqlite3_get_autocommit(db_)) {
    Execute(db_, "ROLLBACK");
  }
  return StatusOf(db_, rc);
}

Status SqliteFile::NoteUpdate(bool replace, std::size_t records) {
  int rc = Execute(db_, format::kUpdatesSchemaSql);
  if (rc == SQLITE_OK) {
    rc = Execute(db_, format::kClearUpdateSql);
  }
  Statement insert;
  if (rc == SQLITE_OK) {
    rc = insert.Prepare(db_, format::kNoteUpdateSql);
  }
  if (rc == SQLITE_OK) {
    sqlite3_bind_int(insert.get(), 1, replace ? 1 : 0);
    sqlite3_bind_int64(insert.get(), 2, static_cast<sqlite3_int64>(records));
    rc = sqlite3_step(insert.get());
  }
  return StatusOf(db_, rc);
}

int SqliteFile::InsertRows(sqlite3_stmt* statement, std::span<const Record* const> rows) const {
  const int columns = (checksummed_ ? format::kChecksumColumn : format::kRecordColumn) + 1;
  for (std::size_t row = 0; row < rows.size(); ++row) {
    const int first = static_cast<int>(row) * columns + 1;  // parameters count from 1
    sqlite3_bind_blob(statement, first + format::kKeyColumn, rows[row]->data(),
                      static_cast<int>(kKeyLength), SQLITE_STATIC);
    sqlite3_bind_blob(statement, first + format::kRecordColumn, rows[row]->data(),
                      static_cast<int>(kRecordLength), SQLITE_STATIC);
    if (checksummed_) {
      sqlite3_bind_int64(statement, first + format::kChecksumColumn, RecordChecksum(*rows[row]));
    }
  }
  const int rc = sqlite3_step(statement);
  sqlite3_reset(statement);
  return rc;
}

Status SqliteFile::InsertInTransaction(std::span<const Record* const> records,
                                       std::size_t& failedIndex,
                                       const std::function<void(std::size_t)>& progress) {
  Statement one;
  Statement batch;
  int rc = one.Prepare(db_, format::InsertRecordsSql(1, checksummed_).c_str());
  if (rc == SQLITE_OK) {
    rc = batch.Prepare(db_, format::InsertRecordsSql(kBatchRows, checksummed_).c_str());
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

Status SqliteFile::InsertKeys(std::span<const Record* const> records) {
  Statement one;
  int rc = one.Prepare(db_, format::InsertKeysSql(1).c_str());
  Statement batch;
  if (rc == SQLITE_OK) {
    rc = batch.Prepare(db_, format::InsertKeysSql(kKeyBatchRows).c_str());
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

void SqliteFile::ReclaimLog(int waitMs) {
  sqlite3_busy_timeout(db_, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
             SQLITE_BUSY &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
}

}  // namespace recordmanager::sqlite
