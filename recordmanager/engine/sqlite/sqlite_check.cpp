// The check of a whole forecast file: SQLite's own check of its structure, then every record,
// then the key index against the records.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "recordmanager/engine/sqlite/format.h"
#include "recordmanager/engine/sqlite/sqlite_file.h"

namespace recordmanager::sqlite {

namespace {

// A line for Check about a damaged row (see CheckRow).
std::string DescribeDamage(sqlite3_stmt* statement, RowDamage damage) {
  // SQLite gives a null pointer for a NULL or zero-length value, which becomes an empty span here,
  // so a damaged row can be described whatever its columns hold.
  const auto column = [&](int i) {
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, i));
    const int size = sqlite3_column_bytes(statement, i);
    return bytes == nullptr ? std::span<const std::uint8_t>()
                            : std::span(bytes, static_cast<std::size_t>(size));
  };
  std::string where = "record of key \"" + PrintableKey(column(format::kKeyColumn)) + "\"";
  switch (damage) {
    case RowDamage::kLength:
      return where + " is " + std::to_string(column(format::kRecordColumn).size()) +
             " bytes long, not " + std::to_string(kRecordLength);
    case RowDamage::kKeyType:
      return where + " has its key stored as " +
             (sqlite3_column_type(statement, format::kKeyColumn) == SQLITE_TEXT ? "text"
                                                                                : "a number") +
             ", not as bytes";
    case RowDamage::kKey:
      // first() requires at least kKeyLength bytes, so this case relies on CheckRow giving kKey
      // only for a record that long.
      return where + " begins with \"" +
             PrintableKey(column(format::kRecordColumn).first(kKeyLength)) + "\"";
    case RowDamage::kChecksum:
      return where + " does not match its checksum";
    case RowDamage::kIntact:
      break;
  }
  return where;
}

}  // namespace

Status SqliteFile::Check(const std::function<void(const std::string&)>& problem,
                         std::uint64_t& records) {
  return Call([&] {
    records = 0;
    Execute(db_, "BEGIN");
    Status status = CheckInTransaction(problem, records);
    Execute(db_, "COMMIT");
    return status;
  });
}

Status SqliteFile::CheckInTransaction(const std::function<void(const std::string&)>& problem,
                                      std::uint64_t& records) {
  const auto stopped = [&](const std::string& what, int rc) {
    const Status status = StatusOf(db_, rc);
    if (status == kStatusFileCorrupt) {
      problem(what + ": the file is corrupt");
    }
    return status == kStatusFileCorrupt ? kStatusSuccess : status;
  };
  Statement integrity;
  int rc = integrity.Prepare(db_, "PRAGMA integrity_check");
  if (rc != SQLITE_OK) {
    return stopped("the storage's check cannot run", rc);
  }
  while ((rc = sqlite3_step(integrity.get())) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(integrity.get(), 0));
    std::string_view lines = text == nullptr ? "" : text;
    // A row is "ok" or one problem, which may take several lines, the first of them naming the
    // database when SQLite has more than one to check.
    while (!lines.empty() && lines != "ok") {
      const std::size_t end = std::min(lines.find('\n'), lines.size());
      const std::string_view line = lines.substr(0, end);
      lines.remove_prefix(std::min(end + 1, lines.size()));
      if (!line.empty() && !line.starts_with("*** in database ")) {
        problem("storage: " + std::string(line));
      }
    }
  }
  if (rc != SQLITE_DONE) {
    if (const Status status = stopped("the storage's check stopped", rc);
        status != kStatusSuccess) {
      return status;
    }
  }
  // A file written whole and renamed in ends at its last page. Bytes past it are what was left
  // of a longer file that another file was written over in place (dd conv=notrunc, say), which
  // readers may have read half of. (A copy in place that cuts the file first, as cp does, leaves
  // no such trace: nothing in the file then tells it.)
  if (overlay_ == nullptr) {
    Statement size;
    struct stat info {};
    if (size.Prepare(db_,
                     "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size") ==
            SQLITE_OK &&
        sqlite3_step(size.get()) == SQLITE_ROW && ::stat(real_.c_str(), &info) == 0 &&
        info.st_size > sqlite3_column_int64(size.get(), 0)) {
      problem(std::to_string(info.st_size - sqlite3_column_int64(size.get(), 0)) +
              " bytes lie past the file's last page: another file was written over it in place; "
              "install a new file by moving it in");
    }
  }
  Statement scan;
  rc = scan.Prepare(db_, format::ScanSql(checksummed_).c_str());
  if (rc != SQLITE_OK) {
    return stopped("the records cannot be read", rc);
  }
  std::string last;
  while ((rc = sqlite3_step(scan.get())) == SQLITE_ROW) {
    ++records;
    const RowDamage damage = CheckRow(scan.get(), checksummed_);
    if (damage != RowDamage::kIntact) {
      problem(DescribeDamage(scan.get(), damage));
    } else {
      last = PrintableKey(
          {static_cast<const std::uint8_t*>(sqlite3_column_blob(scan.get(), format::kKeyColumn)),
           kKeyLength});
    }
  }
  if (rc != SQLITE_DONE) {
    return stopped(records == 0 ? std::string("the records cannot be read")
                                : "the records after \"" + last + "\" cannot be read",
                   rc);
  }
  return checksummed_ ? CheckKeyIndex(problem, stopped) : kStatusSuccess;
}

// Runs inside Check's transaction. A key changed in the records alone gives two lines, one for
// each side.
template <typename Stopped>
Status SqliteFile::CheckKeyIndex(const std::function<void(const std::string&)>& problem,
                                 const Stopped& stopped) {
  Statement differences;
  int rc = differences.Prepare(db_, format::kKeyIndexDifferencesSql);
  if (rc != SQLITE_OK) {
    return stopped("the key index cannot be read", rc);
  }
  while ((rc = sqlite3_step(differences.get())) == SQLITE_ROW) {
    const auto* key = static_cast<const std::uint8_t*>(sqlite3_column_blob(differences.get(), 0));
    // The length comes from the row, as a damaged key may have any size.
    const std::string printable =
        PrintableKey({key, static_cast<std::size_t>(sqlite3_column_bytes(differences.get(), 0))});
    problem(sqlite3_column_int(differences.get(), 1) == 0
                ? "record of key \"" + printable + "\" is missing from the key index"
                : "key \"" + printable + "\" of the key index has no record");
  }
  if (rc != SQLITE_DONE) {
    return stopped("the key index cannot be read", rc);
  }
  return kStatusSuccess;
}

}  // namespace recordmanager::sqlite
