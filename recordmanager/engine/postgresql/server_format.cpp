/*
 * Builds what the server engine sends to PostgreSQL: the SQL text of its statements, and the
 * binary bytes that two of them take. The statements are constants built at program start, with
 * column lists, the scan batch size and the channel name spliced into their text, so those values
 * are fixed before a connection prepares them. CopyRows makes the stream for kCopyRecords and
 * KeyArray the second parameter of kTakenKeys; both write through AppendBigEndian and AppendField,
 * because PostgreSQL's binary forms are big-endian and put a length before each value.
 */
#include "recordmanager/engine/postgresql/server_format.h"

#include "recordmanager/engine/record_checksum.h"
#include "recordmanager/engine/storage_engine.h"

namespace recordmanager::postgresql::format {

namespace {

// Writes the low `bytes` bytes of `value`, highest first, and drops any bits above them: value 4
// in 2 bytes becomes 00 04.
void AppendBigEndian(std::string& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
}

void AppendField(std::string& out, const std::uint8_t* data, std::size_t size) {
  AppendBigEndian(out, size, 4);
  out.append(reinterpret_cast<const char*>(data), size);
}

// The definition's values as a new set's row holds them.
std::string NewDefinition() {
  // The defaults of FileDefinition become SQL literals, and their order must stay that of
  // kDefinitionColumns, since kAddSet pairs the two by position.
  const FileDefinition definition;
  return std::to_string(definition.formatVersion) + ", " + std::to_string(definition.recordLength) +
         ", " + std::to_string(definition.keyOffset) + ", " + std::to_string(definition.keyLength) +
         ", " + (definition.duplicatesAllowed ? "true" : "false");
}

constexpr const char* kDefinitionColumns =
    "format_version, record_length, key_offset, key_length, duplicates";

}  // namespace

// The last argument, false, makes the setting outlast the transaction; kLockWait passes true, so
// its values end with the transaction.
const Statement kStatementTimeout{
    "forecast_statement_timeout", "SELECT set_config('statement_timeout', $1, false)", {kText}};

const Statement kLockAttach{"forecast_lock_attach", "SELECT pg_advisory_xact_lock($1)", {kInt8}};
// to_regclass gives null for a missing table where naming it directly would raise an error, so the
// answer is one boolean row either way.
const Statement kTablesExist{"forecast_tables_exist",
                             "SELECT to_regclass('forecast_sets') IS NOT NULL"
                             " AND to_regclass('forecast_records') IS NOT NULL",
                             {}};
const Statement kCreateSets{
    "forecast_create_sets",
    "CREATE TABLE IF NOT EXISTS forecast_sets("
    " set_id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY, set_name text NOT NULL UNIQUE,"
    " format_version integer NOT NULL, record_length integer NOT NULL,"
    " key_offset integer NOT NULL, key_length integer NOT NULL, duplicates boolean NOT NULL,"
    " update_kind integer, updated_at bigint, update_records bigint)",
    {}};
const Statement kCreateRecords{
    "forecast_create_records",
    "CREATE TABLE IF NOT EXISTS forecast_records("
    " set_id integer NOT NULL, record_key bytea NOT NULL, record bytea NOT NULL,"
    " checksum bigint NOT NULL, PRIMARY KEY (set_id, record_key))",
    {}};
// A name already present changes no row and raises no error, and the existing definition stays as
// it is.
const Statement kAddSet{"forecast_add_set",
                        std::string("INSERT INTO forecast_sets(set_name, ") + kDefinitionColumns +
                            ") VALUES ($1, " + NewDefinition() +
                            ") ON CONFLICT (set_name) DO NOTHING",
                        {kText}};

const Statement kFindSet{
    "forecast_find_set",
    std::string("SELECT set_id, ") + kDefinitionColumns + " FROM forecast_sets WHERE set_name = $1",
    {kText}};

const Statement kBegin{"forecast_begin", "BEGIN", {}};
const Statement kBeginRead{
    "forecast_begin_read", "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY", {}};
const Statement kCommit{"forecast_commit", "COMMIT", {}};
const Statement kRollback{"forecast_rollback", "ROLLBACK", {}};

// With keys ending 260101 and 260108 for one symbol, a search for 260105 walks down to 260101. A
// key below the set's first gives no row.
const Statement kSearch{"forecast_search",
                        "SELECT record_key, record, checksum FROM forecast_records"
                        " WHERE set_id = $1 AND record_key <= $2 ORDER BY record_key DESC LIMIT 1",
                        {kInt4, kBytea}};
const Statement kCount{
    "forecast_count", "SELECT count(*) FROM forecast_records WHERE set_id = $1", {kInt4}};
// A cursor without WITH HOLD lasts only as long as its transaction, so the fetches must run in the
// one that opened it.
const Statement kOpenScan{"forecast_open_scan",
                          "DECLARE forecast_scan NO SCROLL CURSOR FOR"
                          " SELECT record_key, record, checksum FROM forecast_records"
                          " WHERE set_id = $1 ORDER BY record_key",
                          {kInt4}};
// FETCH takes no bound parameter for its count, so the count is part of the text. A set of 2500
// records comes as 1024, 1024 and 452 rows.
const Statement kFetchScan{"forecast_fetch_scan",
                           "FETCH FORWARD " + std::to_string(kScanBatch) + " FROM forecast_scan",
                           {},
                           kScanBatch};
const Statement kReadDefinition{
    "forecast_read_definition",
    std::string("SELECT set_id, ") + kDefinitionColumns + " FROM forecast_sets WHERE set_id = $1",
    {kInt4}};

const Statement kLockWait{
    "forecast_lock_wait",
    "SELECT set_config('lock_timeout', $1, true), set_config('statement_timeout', $2, true)",
    {kText, kText}};
const Statement kLockSet{
    "forecast_lock_set", "SELECT set_id FROM forecast_sets WHERE set_id = $1 FOR UPDATE", {kInt4}};
const Statement kDeleteRecords{
    "forecast_delete_records", "DELETE FROM forecast_records WHERE set_id = $1", {kInt4}};
const Statement kCopyRecords{"forecast_copy_records",
                             "COPY forecast_records(set_id, record_key, record, checksum)"
                             " FROM STDIN (FORMAT binary)",
                             {}};
// A failed COPY leaves the transaction refusing further queries until it is rolled back; returning
// to this savepoint makes it usable again and keeps locks taken before the savepoint.
const Statement kSavepoint{"forecast_savepoint", "SAVEPOINT forecast_before_copy", {}};
const Statement kUndoToSavepoint{
    "forecast_undo_to_savepoint", "ROLLBACK TO SAVEPOINT forecast_before_copy", {}};
const Statement kTakenKeys{"forecast_taken_keys",
                           "SELECT record_key FROM forecast_records"
                           " WHERE set_id = $1 AND record_key = ANY($2)",
                           {kInt4, kByteaArray},
                           kAnyRows};
// clock_timestamp() is the time at this statement, where now() would give the transaction's start.
// floor is needed because the cast alone rounds: 100.7 is stored as 100, not 101.
const Statement kNoteUpdate{"forecast_note_update",
                            "UPDATE forecast_sets SET update_kind = $2,"
                            " updated_at = floor(extract(epoch FROM clock_timestamp()))::bigint,"
                            " update_records = $3 WHERE set_id = $1",
                            {kInt4, kInt4, kInt8}};
const Statement kReadUpdate{"forecast_read_update",
                            "SELECT update_kind, updated_at, update_records FROM forecast_sets"
                            " WHERE set_id = $1",
                            {kInt4}};

// LISTEN folds an unquoted name to lower case while pg_notify takes its string literally, so the
// channel's name must be lower case for the two to meet.
const Statement kListen{"forecast_listen", std::string("LISTEN ") + kUpdateChannel, {}};
const Statement kNotifyUpdate{"forecast_notify_update",
                              std::string("SELECT pg_notify('") + kUpdateChannel + "', $1::text)",
                              {kInt4}};
// xmin goes through text because its type has no direct cast to bigint. It follows set_id and the
// five definition columns, so it is column 6 counted from 0, and the listening flag is column 7.
const Statement kLookAtSet{"forecast_look_at_set",
                           std::string("SELECT set_id, ") + kDefinitionColumns +
                               ", xmin::text::bigint, '" + kUpdateChannel +
                               "' IN (SELECT pg_listening_channels())"
                               " FROM forecast_sets WHERE set_name = $1",
                           {kText}};

// A long load can be sent in pieces, with `first` and `last` set on the outer ones; a single piece
// sets both. Each row takes 138 bytes: 2 for the column count, 16 for four lengths, and 4 + 12 +
// 96 + 8 of data.
void CopyRows(std::int32_t setId, std::span<const Record* const> records, bool first, bool last,
              std::string& out) {
  if (first) {
    static constexpr char kSignature[] = "PGCOPY\n\377\r\n";
    out.append(kSignature, sizeof(kSignature));  // with its closing zero byte
    AppendBigEndian(out, 0, 4);                  // flags
    AppendBigEndian(out, 0, 4);                  // no header extension
  }
  for (const Record* record : records) {
    AppendBigEndian(out, 4, 2);  // columns
    // Length of the set_id that follows; the fields must keep the column order named in
    // kCopyRecords.
    AppendBigEndian(out, 4, 4);
    AppendBigEndian(out, static_cast<std::uint32_t>(setId), 4);
    // The key is cut from the start of the record itself, so the two columns agree.
    AppendField(out, record->data(), kKeyLength);
    AppendField(out, record->data(), kRecordLength);
    AppendBigEndian(out, 8, 4);
    AppendBigEndian(out, static_cast<std::uint64_t>(RecordChecksum(*record)), 8);
  }
  if (last) {
    // Read as a signed 16-bit number this is -1, standing where the next row's column count would
    // be, which ends the data.
    AppendBigEndian(out, 0xffff, 2);
  }
}

// The header is 20 bytes and each key adds 4 of length and 12 of data, so two keys make 52 bytes.
std::string KeyArray(std::span<const Record* const> records) {
  std::string out;
  AppendBigEndian(out, 1, 4);  // dimensions
  AppendBigEndian(out, 0, 4);  // no nulls
  // The element type here, while the parameter itself is declared as kByteaArray; the server
  // checks that the elements match.
  AppendBigEndian(out, kBytea, 4);
  AppendBigEndian(out, records.size(), 4);
  AppendBigEndian(out, 1, 4);  // the lower bound
  for (const Record* record : records) {
    AppendField(out, record->data(), kKeyLength);
  }
  return out;
}

}  // namespace recordmanager::postgresql::format
