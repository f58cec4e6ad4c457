// The forecast file as the SQLite engine keeps it on disk: one SQLite database in rollback-journal
// mode that is never written once it has its name (a change is a new file renamed over it),
// marked as a forecast file, with these tables:
//
//   forecast_definition  one row: format_version, record_length, key_offset, key_length,
//                        duplicates (the FileDefinition of storage_engine.h)
//   forecast_records     record_key (the record's first 12 bytes), record (all 96 of them) and,
//                        from format version 2, checksum (RecordChecksum,
//                        engine/record_checksum.h); without row ids, so that the table is one tree
//                        in key order
//   forecast_keys        from format version 2, the key index: record_key alone, the same keys
//                        as forecast_records in a second tree, which damage to a page of one
//                        tree cannot change along with the other
//   forecast_updates     one row: the last load or replacement (kind 0 added records, 1
//                        replaced them), when it committed (seconds since 1970), how many
//                        records it stored; files made before it get it at their next update
//
// Format version 1 (kOldestFormatVersion) is the same file without the checksums and the key
// index; version 2 is kFormatVersion. Files of earlier builds are in WAL mode, with a random
// state in the header's user version (log_owner.h); they are read as they are, and a write makes
// them this form.
//
// Every statement the engine runs on these tables is here, so that the format is read in one
// place. Tests that write to a file behind the engine's back, and benchmarks that write one by
// hand, take the names and the statements from here too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "recordmanager/contract/contract.h"

namespace recordmanager::sqlite::format {

// Marks a database as a forecast file ("FCST"), so that any other SQLite database is refused
// before its tables are looked at.
inline constexpr int kApplicationId = 0x46435354;

inline constexpr std::string_view kDefinitionTable = "forecast_definition";
inline constexpr std::string_view kRecordsTable = "forecast_records";
inline constexpr std::string_view kKeysTable = "forecast_keys";

// How a new file is written, before its first transaction: nobody else opens it until it is
// renamed in, so it needs no journal (a failure discards it) and no lock given back between
// statements; its one transaction ends with its one sync. Its cache, sized for a load in key
// order, which works on the rightmost pages of each tree: with less than about 700 pages
// (2.8 MB), SQLite was measured to reread and rewrite most pages once more; 8 MB keeps clear.
inline constexpr const char* kNewFileSettingsSql =
    "PRAGMA journal_mode = OFF; PRAGMA locking_mode = EXCLUSIVE; PRAGMA synchronous = NORMAL;"
    " PRAGMA cache_size = -8192";

// Whether a file of format `version` keeps a checksum beside each record, and the key index.
constexpr bool KeepsChecksums(std::int64_t version) {
  return version >= 2;
}

// The tables of an empty file of format `version` with its one definition row, and the mark:
// kFormatVersion for a new file, kOldestFormatVersion as files were made before the checksums.
std::string Schema(std::int64_t version);

// The update note's table, which the first update of a file made before it adds.
inline constexpr const char* kUpdatesSchemaSql =
    "CREATE TABLE IF NOT EXISTS forecast_updates("
    " kind INTEGER NOT NULL, at INTEGER NOT NULL, records INTEGER NOT NULL)";

// What an open reads first: the mark, then the definition (its columns in the order above).
inline constexpr const char* kReadMarkSql = "PRAGMA application_id";
inline constexpr const char* kReadDefinitionSql =
    "SELECT format_version, record_length, key_offset, key_length, duplicates"
    " FROM forecast_definition";
// Prepares only where the records keep checksums: a file that says version 1 but keeps them has
// had its definition damaged.
inline constexpr const char* kProbeChecksumsSql = "SELECT checksum FROM forecast_records LIMIT 0";

// Every read of records selects these columns in this order (without the checksum in a file of
// format version 1: `checksummed` false).
inline constexpr int kKeyColumn = 0;
inline constexpr int kRecordColumn = 1;
inline constexpr int kChecksumColumn = 2;
// The record of the greatest key at or below ?1.
std::string SearchSql(bool checksummed);
// The record of the least key above ?1.
std::string SearchAboveSql(bool checksummed);
// Every record, in key order.
std::string ScanSql(bool checksummed);
inline constexpr const char* kCountSql = "SELECT count(*) FROM forecast_records";

// The greatest key at or below ?1 in the key index, and every key of it in key order.
inline constexpr const char* kSearchKeyIndexSql =
    "SELECT record_key FROM forecast_keys WHERE record_key <= ?1"
    " ORDER BY record_key DESC LIMIT 1";
inline constexpr const char* kScanKeyIndexSql =
    "SELECT record_key FROM forecast_keys ORDER BY record_key";
// Every key that is in one tree only, in key order: the key, then 0 for a record's key that the
// key index lacks, 1 for a key of the key index that has no record.
inline constexpr const char* kKeyIndexDifferencesSql =
    "SELECT record_key, 0 FROM forecast_records"
    " WHERE record_key NOT IN (SELECT record_key FROM forecast_keys)"
    " UNION ALL SELECT record_key, 1 FROM forecast_keys"
    " WHERE record_key NOT IN (SELECT record_key FROM forecast_records) ORDER BY 1";

// Adds `rows` records; each row binds the key, the record and (`checksummed`) the checksum, in
// the order of the columns above.
std::string InsertRecordsSql(std::size_t rows, bool checksummed);
// Adds `rows` keys to the key index, one bound key a row.
std::string InsertKeysSql(std::size_t rows);
// The key index of a new file, from its records.
inline constexpr const char* kFillKeyIndexSql =
    "INSERT INTO forecast_keys SELECT record_key FROM forecast_records ORDER BY record_key";

// The update note: read as kind, when, records; made the one row of its table by the deletion
// then the insertion of ?1 the kind and ?2 the records, now its time.
inline constexpr const char* kReadUpdateSql = "SELECT kind, at, records FROM forecast_updates";
inline constexpr const char* kClearUpdateSql = "DELETE FROM forecast_updates";
inline constexpr const char* kNoteUpdateSql =
    "INSERT INTO forecast_updates VALUES(?1, CAST(strftime('%s', 'now') AS INTEGER), ?2)";

// Whether the first bytes of a file that SQLite or our checks refused are still recognisably a
// forecast file's, damaged: our tables' names in the schema on the first page, the definition
// row that only our files hold on their second, or our mark where SQLite keeps it in a header
// whose own mark is damaged.
bool LooksLikeForecastFile(std::span<const std::uint8_t> start);

}  // namespace recordmanager::sqlite::format
