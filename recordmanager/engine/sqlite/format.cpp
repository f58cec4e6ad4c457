#include "recordmanager/engine/sqlite/format.h"

#include <zlib.h>

#include <algorithm>
#include <iterator>

#include "recordmanager/engine/storage_engine.h"

namespace recordmanager::sqlite {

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

std::int64_t RecordChecksum(std::span<const std::uint8_t, kRecordLength> record) {
  const uLong crc = crc32_z(crc32_z(0, record.data(), kKeyLength), record.data(), kRecordLength);
  return static_cast<std::int64_t>(crc);
}

bool LooksLikeForecastFile(std::span<const std::uint8_t> start) {
  const auto holds = [&](std::string_view bytes) {
    return std::search(start.begin(), start.end(), bytes.begin(), bytes.end()) != start.end();
  };
  constexpr std::string_view kSqliteMark{"SQLite format 3\0", 16};
  constexpr std::uint8_t kMark[] = {0x46, 0x43, 0x53, 0x54};
  if (start.size() >= 72 && !std::equal(kSqliteMark.begin(), kSqliteMark.end(), start.begin()) &&
      std::equal(std::begin(kMark), std::end(kMark), start.begin() + 68)) {
    return true;
  }
  // The definition row as SQLite encodes it: a header of six bytes (its size, then the five
  // columns' types: small integers, and the constant 0), then the values 2 or 1, 96 and 12.
  constexpr std::uint8_t kVersion2Row[] = {6, 1, 1, 8, 1, 8, 2, 96, 12};
  constexpr std::uint8_t kVersion1Row[] = {6, 9, 1, 8, 1, 8, 96, 12};
  return holds("CREATE TABLE forecast_definition") || holds("CREATE TABLE forecast_records") ||
         holds({reinterpret_cast<const char*>(kVersion2Row), sizeof kVersion2Row}) ||
         holds({reinterpret_cast<const char*>(kVersion1Row), sizeof kVersion1Row});
}

}  // namespace recordmanager::sqlite
