// A forecast file's loads and replacements: the file's next state built whole beside it, then
// renamed over it (new_file.h).
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <numeric>
#include <string>
#include <vector>

#include "recordmanager/contract/status.h"
#include "recordmanager/engine/record_checksum.h"
#include "recordmanager/engine/sqlite/format.h"
#include "recordmanager/engine/sqlite/new_file.h"
#include "recordmanager/engine/sqlite/sqlite_file.h"

namespace recordmanager::sqlite {

namespace {

// Rows one INSERT adds: SQLite spends less than half as much on a row of a multi-row INSERT as on
// a one-row INSERT.
constexpr std::size_t kBatchRows = 32;
// Keys one INSERT adds to the key index: its rows are a ninth the size, so more fit the copy that
// SQLite keeps of the pages a statement changes, to undo it alone.
constexpr std::size_t kKeyBatchRows = 128;

// Rows on their way into the new file, in key order, a batch at a time. Each row is copied in,
// so that a row read from the old file may be given up by its statement at once.
class RowWriter {
 public:
  RowWriter(sqlite3* db, bool checksummed) : db_(db), checksummed_(checksummed) {}

  int Prepare() {
    int rc = one_.Prepare(db_, format::InsertRecordsSql(1, checksummed_).c_str());
    if (rc == SQLITE_OK) {
      rc = batch_.Prepare(db_, format::InsertRecordsSql(kBatchRows, checksummed_).c_str());
    }
    return rc;
  }

  // Adds `record`; SQLITE_OK or the failure of the batch it completed.
  int Add(const Record& record) {
    rows_[held_++] = record;
    return held_ == kBatchRows ? Flush() : SQLITE_OK;
  }

  // Stores the rows held.
  int Flush() {
    int rc = SQLITE_OK;
    std::size_t done = 0;
    while (rc == SQLITE_OK && done < held_) {
      const std::size_t rows = held_ - done == kBatchRows ? kBatchRows : 1;
      sqlite3_stmt* statement = rows == 1 ? one_.get() : batch_.get();
      const int columns = (checksummed_ ? format::kChecksumColumn : format::kRecordColumn) + 1;
      for (std::size_t row = 0; row < rows; ++row) {
        const Record& record = rows_[done + row];
        const int first = static_cast<int>(row) * columns + 1;  // parameters count from 1
        sqlite3_bind_blob(statement, first + format::kKeyColumn, record.data(),
                          static_cast<int>(kKeyLength), SQLITE_STATIC);
        sqlite3_bind_blob(statement, first + format::kRecordColumn, record.data(),
                          static_cast<int>(kRecordLength), SQLITE_STATIC);
        if (checksummed_) {
          sqlite3_bind_int64(statement, first + format::kChecksumColumn, RecordChecksum(record));
        }
      }
      rc = sqlite3_step(statement);
      sqlite3_reset(statement);
      rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
      done += rows;
    }
    held_ = 0;
    return rc;
  }

 private:
  sqlite3* db_;
  bool checksummed_;
  Statement one_;
  Statement batch_;
  std::array<Record, kBatchRows> rows_{};
  std::size_t held_ = 0;
};

// The places of `records` in key order (records of one key in their given order).
std::vector<std::size_t> KeyOrder(std::span<const Record* const> records) {
  std::vector<std::size_t> order(records.size());
  std::iota(order.begin(), order.end(), 0);
  const auto before = [&](std::size_t a, std::size_t b) {
    return std::memcmp(records[a]->data(), records[b]->data(), kKeyLength) < 0;
  };
  if (!std::is_sorted(order.begin(), order.end(), before)) {
    std::stable_sort(order.begin(), order.end(), before);
  }
  return order;
}

int CompareKeys(const Record& a, const Record& b) {
  return std::memcmp(a.data(), b.data(), kKeyLength);
}

}  // namespace

Status SqliteFile::Write(std::span<const Record* const> records, bool replace,
                         std::size_t& failedIndex,
                         const std::function<void(std::size_t)>& progress) {
  WriterLock lock;
  if (const Outcome locked = lock.Take(real_, kLockWaitLimit); !locked.ok()) {
    systemError_ = locked.systemError;
    return locked.status;
  }
  // Another writer may have put a new file in place since this one was opened: the new file
  // starts from the file the name holds now that no other writer can change it.
  if (!StillTheSame()) {
    if (const Status status = Connect(); status != kStatusSuccess) {
      return status;
    }
  }
  struct stat old {};
  if (::stat(real_.c_str(), &old) != 0) {
    systemError_ = errno;
    return StatusFromErrno(errno);
  }
  // A file the user may not write is not replaced, though the directory would let it be.
  if (::access(real_.c_str(), W_OK) != 0) {
    systemError_ = errno;
    return StatusFromErrno(errno);
  }
  NewFile next;
  if (const Outcome made = next.Make(real_, 0600, &old); !made.ok()) {
    systemError_ = made.systemError;
    return made.status;
  }
  // A new file is of the current format; a load keeps the format of the records it copies.
  const std::int64_t version = replace ? kFormatVersion : definition_.formatVersion;
  sqlite3* to = nullptr;
  int rc = sqlite3_open_v2(next.path().c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                           settings_->Vfs());
  if (rc == SQLITE_OK) {
    rc = Execute(to, format::kNewFileSettingsSql);
  }
  // A load into a file of this build that holds records starts from a copy of the file's pages,
  // then adds the text's records among them: for a file of many weeks and a load of one, a copy
  // of its pages (SQLite's backup) and the inserts took a fraction of the time of a copy of
  // every record, VACUUM INTO more (doc/performance.md). A file of an earlier build is copied
  // record by record instead (a copy of its pages would keep it in WAL mode), as a replacement
  // or a load into an empty file fills its new file: in key order, in batches.
  const bool copyPages = !replace && !walForm_ && !Empty();
  if (rc == SQLITE_OK && copyPages) {
    rc = CopyPages(to);
  }
  if (rc == SQLITE_OK) {
    rc = Execute(to, copyPages ? "BEGIN" : ("BEGIN;" + format::Schema(version)).c_str());
  }
  Status status = StatusOf(to, rc);
  if (status == kStatusSuccess) {
    status =
        copyPages
            ? AddAmong(to, format::KeepsChecksums(version), records, failedIndex, progress)
            : Fill(to, format::KeepsChecksums(version), records, replace, failedIndex, progress);
  }
  if (status == kStatusSuccess) {
    rc = Execute(to, format::kUpdatesSchemaSql);
    Statement note;
    if (rc == SQLITE_OK) {
      rc = note.Prepare(to, format::kNoteUpdateSql);
    }
    if (rc == SQLITE_OK) {
      sqlite3_bind_int(note.get(), 1, replace ? 1 : 0);
      sqlite3_bind_int64(note.get(), 2, static_cast<sqlite3_int64>(records.size()));
      rc = sqlite3_step(note.get());
    }
    status = StatusOf(to, rc);
  }
  if (status == kStatusSuccess) {
    // The one sync of the new file.
    status = StatusOf(to, Execute(to, "COMMIT"));
  }
  if (status != kStatusSuccess && systemError_ == 0) {
    systemError_ = sqlite3_system_errno(to);
  }
  if (const int closed = sqlite3_close_v2(to); closed != SQLITE_OK && status == kStatusSuccess) {
    status = kStatusIoError;
  }
  if (status != kStatusSuccess) {
    if (status == kStatusIoError || status == kStatusFileNotFound) {
      if (const Status place = PlaceStatus(real_); place == kStatusDiskFull) {
        status = place;
      }
    }
    return status;
  }
  if (const Outcome installed = next.Install(real_, true); !installed.ok()) {
    systemError_ = installed.systemError;
    return installed.status;
  }
  // A log left beside the name by a file of an earlier build belongs to a file gone from it:
  // it is kept aside (what it held is in the new file when it was the old file's own), and its
  // index, which is only derived from it, removed.
  struct stat log {};
  if (::lstat((real_ + "-wal").c_str(), &log) == 0) {
    SetLogAside(real_ + "-wal", static_cast<std::int64_t>(std::time(nullptr)));
  }
  ::unlink((real_ + "-shm").c_str());
  return kStatusSuccess;
}

bool SqliteFile::Empty() {
  Statement any;
  return any.Prepare(db_, "SELECT 1 FROM forecast_records LIMIT 1") == SQLITE_OK &&
         sqlite3_step(any.get()) == SQLITE_DONE;
}

int SqliteFile::CopyPages(sqlite3* to) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", db_, "main");
  if (backup == nullptr) {
    return sqlite3_errcode(to);
  }
  const int rc = sqlite3_backup_step(backup, -1);
  const int finished = sqlite3_backup_finish(backup);
  return rc == SQLITE_DONE ? finished : rc;
}

Status SqliteFile::AddAmong(sqlite3* to, bool checksummed, std::span<const Record* const> records,
                            std::size_t& failedIndex,
                            const std::function<void(std::size_t)>& progress) {
  // One row a statement: the new file has no journal, so a statement that fails on a taken key
  // cannot be undone, and a row of one is refused before anything of it is written.
  Statement insert;
  int rc = insert.Prepare(to, format::InsertRecordsSql(1, checksummed).c_str());
  const std::vector<std::size_t> order = KeyOrder(records);
  for (std::size_t i = 0; rc == SQLITE_OK && i < order.size(); ++i) {
    const Record& record = *records[order[i]];
    if (i > 0 && CompareKeys(*records[order[i - 1]], record) == 0) {
      failedIndex = order[i];
      return kStatusDuplicateKey;
    }
    sqlite3_bind_blob(insert.get(), 1 + format::kKeyColumn, record.data(),
                      static_cast<int>(kKeyLength), SQLITE_STATIC);
    sqlite3_bind_blob(insert.get(), 1 + format::kRecordColumn, record.data(),
                      static_cast<int>(kRecordLength), SQLITE_STATIC);
    if (checksummed) {
      sqlite3_bind_int64(insert.get(), 1 + format::kChecksumColumn, RecordChecksum(record));
    }
    rc = sqlite3_step(insert.get());
    sqlite3_reset(insert.get());
    rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
    if ((rc & 0xff) == SQLITE_CONSTRAINT) {
      failedIndex = order[i];
      return kStatusDuplicateKey;
    }
    if (progress && (i + 1) % 65536 == 0) {
      progress(i + 1);
    }
  }
  // The new keys into the key index: every one is new to the records, so a key the index holds
  // already means the file is damaged.
  Statement one;
  Statement batch;
  if (rc == SQLITE_OK && checksummed) {
    rc = one.Prepare(to, format::InsertKeysSql(1).c_str());
    if (rc == SQLITE_OK) {
      rc = batch.Prepare(to, format::InsertKeysSql(kKeyBatchRows).c_str());
    }
    for (std::size_t done = 0; rc == SQLITE_OK && done < order.size();) {
      const std::size_t rows = order.size() - done >= kKeyBatchRows ? kKeyBatchRows : 1;
      sqlite3_stmt* statement = rows == 1 ? one.get() : batch.get();
      for (std::size_t row = 0; row < rows; ++row) {
        sqlite3_bind_blob(statement, static_cast<int>(row) + 1, records[order[done + row]]->data(),
                          static_cast<int>(kKeyLength), SQLITE_STATIC);
      }
      rc = sqlite3_step(statement);
      sqlite3_reset(statement);
      rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
      done += rows;
    }
  }
  if ((rc & 0xff) == SQLITE_CONSTRAINT) {
    return kStatusFileCorrupt;
  }
  if (rc == SQLITE_OK && progress) {
    progress(records.size());
  }
  return StatusOf(to, rc);
}

Status SqliteFile::Fill(sqlite3* to, bool checksummed, std::span<const Record* const> records,
                        bool replace, std::size_t& failedIndex,
                        const std::function<void(std::size_t)>& progress) {
  RowWriter writer(to, checksummed);
  int rc = writer.Prepare();
  if (rc != SQLITE_OK) {
    return StatusOf(to, rc);
  }
  // The file's records and the new ones go in together in key order, each appended at the end
  // of its tree, no page written twice; each old record is checked as a read checks it.
  const std::vector<std::size_t> order = KeyOrder(records);
  std::size_t next = 0;
  Status status = kStatusSuccess;
  const auto addNew = [&](const Record* bound) {
    while (status == kStatusSuccess && next < order.size() &&
           (bound == nullptr || CompareKeys(*records[order[next]], *bound) < 0)) {
      const Record& record = *records[order[next]];
      if (next > 0 && CompareKeys(*records[order[next - 1]], record) == 0) {
        failedIndex = order[next];
        status = kStatusDuplicateKey;
        break;
      }
      rc = writer.Add(record);
      status = StatusOf(to, rc);
      ++next;
      if (progress && next % 65536 == 0) {
        progress(next);
      }
    }
  };
  if (!replace) {
    const Status scanned = ScanRecords([&](const Record& held) {
      addNew(&held);
      if (status == kStatusSuccess && next < order.size() &&
          CompareKeys(*records[order[next]], held) == 0) {
        failedIndex = order[next];
        status = kStatusDuplicateKey;
      }
      if (status == kStatusSuccess) {
        status = StatusOf(to, writer.Add(held));
      }
      return status == kStatusSuccess;
    });
    if (status == kStatusSuccess) {
      status = scanned;
    }
  }
  addNew(nullptr);
  if (status == kStatusSuccess) {
    status = StatusOf(to, writer.Flush());
  }
  if (status == kStatusSuccess && checksummed) {
    // The key index from the records just written, in their order.
    status = StatusOf(to, Execute(to, format::kFillKeyIndexSql));
  }
  if (status == kStatusSuccess && progress) {
    progress(records.size());
  }
  return status;
}

}  // namespace recordmanager::sqlite
