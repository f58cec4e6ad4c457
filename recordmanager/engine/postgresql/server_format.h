// The forecast sets as the server engine keeps them in one PostgreSQL database (in the first
// schema of the connection's search path), with these tables:
//
//   forecast_sets     one row a set: set_id (an identity), set_name (the link's set, unique),
//                     the set's definition (format_version, record_length, key_offset,
//                     key_length, duplicates: the FileDefinition of storage_engine.h), and the
//                     set's last update (update_kind 0 added records, 1 replaced them;
//                     updated_at, seconds since 1970, when it ran; update_records, how many it
//                     stored), null until its first update
//   forecast_records  one row a record: set_id, record_key (the record's first 12 bytes),
//                     record (all 96 of them) and checksum (RecordChecksum); its primary key
//                     (set_id, record_key) is the index every search runs on
//
// The tables are made when a set is first attached to a database that has none, under an
// advisory lock so that two hosts attaching at once do not both make them. Every statement the
// engine runs is here, each under the name it is prepared with on every connection; tests that
// change the records behind the engine's back take the names from here too.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "recordmanager/contract/contract.h"

namespace recordmanager::postgresql::format {

inline constexpr const char* kSetsTable = "forecast_sets";
inline constexpr const char* kRecordsTable = "forecast_records";

// The advisory lock every attachment takes for its transaction: the two tables' names as eight
// bytes ("fcstsets").
inline constexpr std::int64_t kAttachLock = 0x6663737473657473;

// The PostgreSQL types of the parameters the statements bind.
inline constexpr unsigned kInt4 = 23;
inline constexpr unsigned kInt8 = 20;
inline constexpr unsigned kText = 25;
inline constexpr unsigned kBytea = 17;
inline constexpr unsigned kByteaArray = 1001;

// A statement as it is prepared: its name, its text, the types of its parameters ($1, $2,
// ...), and the most rows a server answers it with (an answer with more is refused). Results
// are read in binary, parameters other than text are bound in binary.
struct Statement {
  const char* name;
  std::string sql;
  std::vector<unsigned> types;
  std::size_t rows = 1;
};

// Rows without bound: those of kTakenKeys, as many as the keys asked for (Butil's alone).
inline constexpr std::size_t kAnyRows = static_cast<std::size_t>(-1);

// The session's own bound on a statement's work on the server ($1: milliseconds, as text).
extern const Statement kStatementTimeout;

// Attaching: the lock, whether the tables are there, the tables, the set (a new set's row holds
// the one definition forecast files have; $1 its name: one row changed when it was made).
extern const Statement kLockAttach;
extern const Statement kTablesExist;
extern const Statement kCreateSets;
extern const Statement kCreateRecords;
extern const Statement kAddSet;

// The set of a name ($1): set_id, then its definition in the order of the columns above.
extern const Statement kFindSet;

// Transactions: a writer's, and a reader's that sees one snapshot throughout.
extern const Statement kBegin;
extern const Statement kBeginRead;
extern const Statement kCommit;
extern const Statement kRollback;

// Every read of records selects these columns in this order.
inline constexpr int kKeyColumn = 0;
inline constexpr int kRecordColumn = 1;
inline constexpr int kChecksumColumn = 2;
// The record of the greatest key at or below $2 in set $1.
extern const Statement kSearch;
// How many records set $1 holds.
extern const Statement kCount;
// Every record of set $1 in key order, through a cursor read kScanBatch rows at a time.
inline constexpr int kScanBatch = 1024;
extern const Statement kOpenScan;
extern const Statement kFetchScan;
// Set $1's definition, as kFindSet gives it, in the check's snapshot.
extern const Statement kReadDefinition;

// A write: how long it waits for the set ($1) and how long its statements may run ($2, both
// milliseconds as text, for the transaction), then the set's row locked for the transaction, so
// that two writers of one set never mix: the second waits for the first, or fails once it has
// waited that long.
extern const Statement kLockWait;
extern const Statement kLockSet;
// A replacement's removal of every record of set $1.
extern const Statement kDeleteRecords;
// The records, sent in COPY's binary form (CopyRows): set_id, record_key, record, checksum.
extern const Statement kCopyRecords;
// A load that met a taken key is undone to the savepoint before its COPY, and then asks which
// of its keys ($2, an array) set $1 holds.
extern const Statement kSavepoint;
extern const Statement kUndoToSavepoint;
extern const Statement kTakenKeys;
// The update note of set $1: $2 the kind, $3 the records; its time the server's clock now.
extern const Statement kNoteUpdate;
// The update note of set $1: update_kind, updated_at, update_records (null when never updated).
extern const Statement kReadUpdate;

// The channel every write notifies on in its transaction (so that the notification comes at its
// commit, and never for one rolled back), its set's number in decimal as the payload; the
// daemon's copies of sets listen on it (set_copy.h).
inline constexpr const char* kUpdateChannel = "forecast_updates";
extern const Statement kListen;
// A write's notification: $1 its set's number.
extern const Statement kNotifyUpdate;
// What a copy of the set named $1 is read by and looks at for a change: set_id and the
// definition as kFindSet gives them, then the version of the set's row (its xmin, which each
// write's update note makes new, whatever build wrote it) and whether this session listens on
// kUpdateChannel (one that a pooler hands to another server session does not).
extern const Statement kLookAtSet;

// COPY's binary form of `records` in set `setId`: the header when `first`, the rows, and the
// trailer when `last`, appended to `out`.
void CopyRows(std::int32_t setId, std::span<const Record* const> records, bool first, bool last,
              std::string& out);

// A binary array of `records`' keys, as kTakenKeys binds it.
std::string KeyArray(std::span<const Record* const> records);

}  // namespace recordmanager::postgresql::format
