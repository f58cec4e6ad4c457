/*
 * Builds the SQL whose text varies with the format version or the number of rows, and recognises a
 * damaged forecast file from its raw bytes. No database is opened here: the builders only return
 * text. Their `checksummed` has to agree with KeepsChecksums for the file, because Schema gives
 * version 1 no checksum column.
 */
#include "recordmanager/engine/sqlite/format.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "recordmanager/engine/storage_engine.h"

namespace recordmanager::sqlite::format {

namespace {

// The columns every read of records selects (kKeyColumn, kRecordColumn, kChecksumColumn).
std::string Columns(bool checksummed) {
  return checksummed ? "record_key, record, checksum" : "record_key, record";
}

// "INSERT INTO `table` VALUES(row), (row), ..." for `rows` rows.
std::string Insert(std::string_view table, std::size_t rows, std::string_view row) {
  std::string sql = "INSERT INTO " + std::string(table) + " VALUES" + std::string(row);
  // The first row is already in the text, so 3 rows of "(?)" add two more here; a count of 0 still
  // yields one row.
  for (std::size_t i = 1; i < rows; ++i) {
    sql += ", " + std::string(row);
  }
  return sql;
}

}  // namespace

std::string Schema(std::int64_t version) {
  const FileDefinition definition{.formatVersion = version};
  const bool checksummed = KeepsChecksums(version);
  std::string schema =
      "CREATE TABLE forecast_definition("
      " format_version INTEGER NOT NULL, record_length INTEGER NOT NULL,"
      " key_offset INTEGER NOT NULL, key_length INTEGER NOT NULL, duplicates INTEGER NOT NULL);"
      "INSERT INTO forecast_definition VALUES(" +
      std::to_string(definition.formatVersion) + ", " + std::to_string(definition.recordLength) +
      ", " + std::to_string(definition.keyOffset) + ", " + std::to_string(definition.keyLength) +
      ", " + (definition.duplicatesAllowed ? "1" : "0") +
      ");"
      "CREATE TABLE forecast_records("
      " record_key BLOB PRIMARY KEY NOT NULL, record BLOB NOT NULL" +
      (checksummed ? ", checksum INTEGER NOT NULL" : "") + ") WITHOUT ROWID;";
  if (checksummed) {
    schema += "CREATE TABLE forecast_keys(record_key BLOB PRIMARY KEY NOT NULL) WITHOUT ROWID;" +
              std::string(kUpdatesSchemaSql) + ";";
  }
  // The result holds several statements, so it needs a call that runs them all, as sqlite3_exec
  // does; one sqlite3_prepare compiles just the first.
  return schema + "PRAGMA application_id = " + std::to_string(kApplicationId) + ";";
}

// The table is a tree in key order, so this is one descent, not a scan. Bind ?1 as a blob: SQLite
// sorts text below every blob, so a text value would match no row.
std::string SearchSql(bool checksummed) {
  return "SELECT " + Columns(checksummed) +
         " FROM forecast_records WHERE record_key <= ?1 ORDER BY record_key DESC LIMIT 1";
}

std::string SearchAboveSql(bool checksummed) {
  return "SELECT " + Columns(checksummed) +
         " FROM forecast_records WHERE record_key > ?1 ORDER BY record_key LIMIT 1";
}

std::string ScanSql(bool checksummed) {
  return "SELECT " + Columns(checksummed) + " FROM forecast_records ORDER BY record_key";
}

// Parameters number on from row to row: the second row's key is parameter 4 with checksums, 3
// without.
std::string InsertRecordsSql(std::size_t rows, bool checksummed) {
  return Insert(kRecordsTable, rows, checksummed ? "(?, ?, ?)" : "(?, ?)");
}

std::string InsertKeysSql(std::size_t rows) {
  return Insert(kKeysTable, rows, "(?)");
}

bool LooksLikeForecastFile(std::span<const std::uint8_t> start) {
  const auto holds = [&](std::string_view bytes) {
    return std::search(start.begin(), start.end(), bytes.begin(), bytes.end()) != start.end();
  };
  // The explicit length keeps the closing zero byte, which is part of SQLite's 16-byte mark.
  constexpr std::string_view kSqliteMark{"SQLite format 3\0", 16};
  // The mark as the header holds it, big-endian at byte 68.
  constexpr std::array<std::uint8_t, 4> kMark = {static_cast<std::uint8_t>(kApplicationId >> 24),
                                                 static_cast<std::uint8_t>(kApplicationId >> 16),
                                                 static_cast<std::uint8_t>(kApplicationId >> 8),
                                                 static_cast<std::uint8_t>(kApplicationId)};
  // 72 is 68 plus the mark's four bytes, so a shorter start is not read past its end. Where
  // SQLite's own mark is intact, the searches below decide.
  if (start.size() >= 72 && !std::equal(kSqliteMark.begin(), kSqliteMark.end(), start.begin()) &&
      std::equal(kMark.begin(), kMark.end(), start.begin() + 68)) {
    return true;
  }
  // The definition row as SQLite encodes it: a header of six bytes (its size, then the five
  // columns' types: small integers, and the constant 0), then the values 2 or 1, 96 and 12.
  constexpr std::uint8_t kVersion2Row[] = {6, 1, 1, 8, 1, 8, 2, 96, 12};
  // Type 9 is SQLite's constant 1, stored without a value byte, so no version byte comes before 96
  // and 12.
  constexpr std::uint8_t kVersion1Row[] = {6, 9, 1, 8, 1, 8, 96, 12};
  return holds("CREATE TABLE " + std::string(kDefinitionTable)) ||
         holds("CREATE TABLE " + std::string(kRecordsTable)) ||
         holds({reinterpret_cast<const char*>(kVersion2Row), sizeof kVersion2Row}) ||
         holds({reinterpret_cast<const char*>(kVersion1Row), sizeof kVersion1Row});
}

}  // namespace recordmanager::sqlite::format
