// The forecast file as the SQLite engine keeps it on disk: the mark that tells a forecast file
// from any other database, its tables, and the checksum each record keeps. The engine makes and
// reads files by this; tests that write to a file behind the engine's back, and the benchmarks
// that write one by hand, take it from here too.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "recordmanager/contract/contract.h"

namespace recordmanager::sqlite {

// Marks a database as a forecast file ("FCST"), so that any other SQLite database is refused
// before its tables are looked at.
inline constexpr int kApplicationId = 0x46435354;

// The one row that says what the last load or replacement was (kind 0 added records, 1 replaced
// them) and when it committed (seconds since 1970). Files made before it get it at their next
// update.
inline constexpr std::string_view kUpdatesTable =
    "CREATE TABLE IF NOT EXISTS forecast_updates("
    " kind INTEGER NOT NULL, at INTEGER NOT NULL, records INTEGER NOT NULL)";

// A new forecast file's tables, its one definition row (the supported definition) and its mark.
std::string Schema();

// The checksum a file of format version 2 keeps beside `record`: zlib's CRC-32 of the record's
// key (its first 12 bytes, as the key column holds them) followed by the whole record.
std::int64_t RecordChecksum(std::span<const std::uint8_t, kRecordLength> record);

// Whether the first bytes of a file that SQLite or our checks refused are still recognisably a
// forecast file's, damaged: our tables' names in the schema on the first page, the definition row
// that only our files hold on their second, or our mark where SQLite keeps it in a header whose
// own mark is damaged.
bool LooksLikeForecastFile(std::span<const std::uint8_t> start);

}  // namespace recordmanager::sqlite
