// A forecast file's reads: searches, each record checked before it is given, the count, the scan
// and the note of the last update. The connection is immutable: a search takes no lock and finds
// its pages in the connection's cache, with nothing to hold between calls.
#include <sqlite3.h>

#include <cstring>

#include "recordmanager/engine/record_checksum.h"
#include "recordmanager/engine/sqlite/format.h"
#include "recordmanager/engine/sqlite/sqlite_file.h"

namespace recordmanager::sqlite {

RowDamage CheckRow(sqlite3_stmt* statement, bool checksummed) {
  const auto* record =
      static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, format::kRecordColumn));
  if (record == nullptr ||
      sqlite3_column_bytes(statement, format::kRecordColumn) != static_cast<int>(kRecordLength)) {
    return RowDamage::kLength;
  }
  if (sqlite3_column_type(statement, format::kKeyColumn) != SQLITE_BLOB) {
    return RowDamage::kKeyType;
  }
  const void* key = sqlite3_column_blob(statement, format::kKeyColumn);
  if (key == nullptr ||
      sqlite3_column_bytes(statement, format::kKeyColumn) != static_cast<int>(kKeyLength) ||
      std::memcmp(key, record, kKeyLength) != 0) {
    return RowDamage::kKey;
  }
  if (checksummed &&
      (sqlite3_column_type(statement, format::kChecksumColumn) != SQLITE_INTEGER ||
       sqlite3_column_int64(statement, format::kChecksumColumn) !=
           RecordChecksum(std::span<const std::uint8_t, kRecordLength>(record, kRecordLength)))) {
    return RowDamage::kChecksum;
  }
  return RowDamage::kIntact;
}

Status SqliteFile::Search(const Key& key, Record& record) {
  // The row found is checked, and its key is compared with the search's: damage to the tree's
  // pages can lead a search to an intact row on the wrong side of the key. An intact row on
  // the right side can still be the wrong one: a key damaged into a greater one hides its row
  // from the search, and a page of the tree that has lost its last rows hides those, and the
  // search then finds the row before them. So the same search is made in the file's second
  // tree, of the keys alone, which damage to one page cannot change along with the first:
  // both must find the same key.
  Record found;
  Status status = ReadOne(getLessThanOrEqual_.get(), key, found);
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
  return status;
}

Status SqliteFile::CountRecords(std::uint64_t& count) {
  Statement query;
  int rc = query.Prepare(db_, format::kCountSql);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(query.get());
  }
  if (rc != SQLITE_ROW) {
    return StatusOf(db_, rc);
  }
  count = static_cast<std::uint64_t>(sqlite3_column_int64(query.get(), 0));
  return kStatusSuccess;
}

Status SqliteFile::ScanRecords(const std::function<bool(const Record&)>& visit) {
  Statement query;
  int rc = query.Prepare(db_, format::ScanSql(checksummed_).c_str());
  if (rc != SQLITE_OK) {
    return StatusOf(db_, rc);
  }
  // The key index is read alongside: it must hold the same keys, no more and no fewer.
  Statement keys;
  if (checksummed_) {
    rc = keys.Prepare(db_, format::kScanKeyIndexSql);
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
                 std::memcmp(sqlite3_column_blob(keys.get(), 0), record.data(), kKeyLength) != 0) {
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

Status SqliteFile::ReadLastUpdate(UpdateNote& note) {
  note = {};
  Statement query;
  if (query.Prepare(db_, format::kReadUpdateSql) != SQLITE_OK) {
    // A file made before updates were noted, and not loaded since.
    const Status status = StatusOf(db_, sqlite3_errcode(db_));
    return status == kStatusNotForecastFile ? kStatusSuccess : status;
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

Status SqliteFile::CopyRecord(sqlite3_stmt* statement, Record& record) const {
  if (CheckRow(statement, checksummed_) != RowDamage::kIntact) {
    return kStatusFileCorrupt;
  }
  std::memcpy(record.data(), sqlite3_column_blob(statement, format::kRecordColumn), record.size());
  return kStatusSuccess;
}

Status SqliteFile::MatchIndexed(const Key& key, const Record* found, Status status) {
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

Status SqliteFile::ReadOne(sqlite3_stmt* statement, const Key& key, Record& record) const {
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

}  // namespace recordmanager::sqlite
