#include "recordmanager/sqlite_engine.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "recordmanager/log_owner.h"
#include "recordmanager/open_files.h"
#include "recordmanager/shm_guard.h"
#include "recordmanager/status.h"

namespace recordmanager {

namespace {

// Marks a database as a forecast file ("FCST"), so that any other SQLite database is refused
// before its tables are looked at.
constexpr int kApplicationId = 0x46435354;

// The one row that says what the last load or replacement was (kind 0 added records, 1 replaced
// them) and when it committed (seconds since 1970). Files made before it get it at their next
// update.
constexpr std::string_view kUpdatesTable =
    "CREATE TABLE IF NOT EXISTS forecast_updates("
    " kind INTEGER NOT NULL, at INTEGER NOT NULL, records INTEGER NOT NULL)";

// A new forecast file's tables, its one definition row (the supported definition) and its mark.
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

constexpr int kBusyTimeoutMs = 10000;
// How long a load waits for the daemon's readers to leave the log before it gives the log back
// (after it commits, or fails): a session leaves once it has had no call for 50 ms, and a
// session that calls without a pause renews its snapshot within kSnapshotLifetime.
constexpr int kReclaimWaitMs = 500;

// Rows one INSERT adds during InsertAll: SQLite spends less than half as much on a row of a
// multi-row INSERT as on a one-row INSERT. A multi-row statement keeps a copy of the pages it
// changes so that it alone can be undone, which SQLite holds in memory up to 64 KB and writes
// to a temporary file beyond; 32 rows stay well within that (measured: 64 rows still do, 128
// rows do not).
constexpr std::size_t kBatchRows = 32;
// Keys one INSERT adds to the key index: its rows are a ninth the size, so more fit the same
// undo copy.
constexpr std::size_t kKeyBatchRows = 128;

// INSERT INTO forecast_records VALUES(?, ?, ?), (?, ?, ?), ... for `rows` rows of `columns`
// columns each.
std::string InsertSql(std::size_t rows, int columns) {
  const std::string row = columns == 3 ? "(?, ?, ?)" : "(?, ?)";
  std::string sql = "INSERT INTO forecast_records VALUES" + row;
  for (std::size_t i = 1; i < rows; ++i) {
    sql += ", " + row;
  }
  return sql;
}

// The checksum kept beside a record in format version 2: the CRC-32 of the record's key (its
// first 12 bytes, as the key column holds them) followed by the whole record.
std::int64_t Checksum(const std::uint8_t* record) {
  const uLong crc = crc32_z(crc32_z(0, record, kKeyLength), record, kRecordLength);
  return static_cast<std::int64_t>(crc);
}

// What can be wrong with a row as read: the record is not 96 bytes long, its key is not a string
// of bytes (a key of text sorts before every other, on the wrong side of every search), the
// record does not begin with the row's key, or does not match its checksum.
enum class RowDamage { kIntact, kLength, kKeyType, kKey, kChecksum };

// Checks the row `statement` is on, whose columns are record_key, record and, when `checksummed`,
// checksum. Two comparisons and one CRC of 108 bytes.
RowDamage CheckRow(sqlite3_stmt* statement, bool checksummed) {
  const auto* record = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, 1));
  if (record == nullptr || sqlite3_column_bytes(statement, 1) != static_cast<int>(kRecordLength)) {
    return RowDamage::kLength;
  }
  if (sqlite3_column_type(statement, 0) != SQLITE_BLOB) {
    return RowDamage::kKeyType;
  }
  const void* key = sqlite3_column_blob(statement, 0);
  if (key == nullptr || sqlite3_column_bytes(statement, 0) != static_cast<int>(kKeyLength) ||
      std::memcmp(key, record, kKeyLength) != 0) {
    return RowDamage::kKey;
  }
  if (checksummed && (sqlite3_column_type(statement, 2) != SQLITE_INTEGER ||
                      sqlite3_column_int64(statement, 2) != Checksum(record))) {
    return RowDamage::kChecksum;
  }
  return RowDamage::kIntact;
}

// A line for Check about a damaged row (see CheckRow).
std::string DescribeDamage(sqlite3_stmt* statement, RowDamage damage) {
  const auto column = [&](int i) {
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, i));
    const int size = sqlite3_column_bytes(statement, i);
    return bytes == nullptr ? std::span<const std::uint8_t>()
                            : std::span(bytes, static_cast<std::size_t>(size));
  };
  const std::string where = "record of key \"" + PrintableKey(column(0)) + "\"";
  switch (damage) {
    case RowDamage::kLength:
      return where + " is " + std::to_string(column(1).size()) + " bytes long, not " +
             std::to_string(kRecordLength);
    case RowDamage::kKeyType:
      return where + " has its key stored as " +
             (sqlite3_column_type(statement, 0) == SQLITE_TEXT ? "text" : "a number") +
             ", not as bytes";
    case RowDamage::kKey:
      return where + " begins with \"" + PrintableKey(column(1).first(kKeyLength)) + "\"";
    case RowDamage::kChecksum:
      return where + " does not match its checksum";
    case RowDamage::kIntact:
      break;
  }
  return where;
}

void InitializeSqlite() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The default memory statistics take a global lock on every allocation, which serialises
    // the daemon's sessions; nothing here reads them.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_initialize();
  });
}

Status StatusOf(sqlite3* db, int rc) {
  return StatusFromSqlite(rc, sqlite3_system_errno(db));
}

// A prepared statement, finalised on every way out.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(statement_); }
  int Prepare(sqlite3* db, const char* sql) {
    Reset();
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr);
  }
  sqlite3_stmt* get() const { return statement_; }
  void Reset() {
    sqlite3_finalize(statement_);
    statement_ = nullptr;
  }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

int Execute(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// The first copy of the WAL-index header at the start of a database's shared memory, as the
// WAL file format lays it out: every commit, by any connection, changes it (its change counter,
// frame count and checksums), and a reader compares it to tell whether its snapshot is current.
constexpr std::size_t kWalIndexHeaderSize = 48;
constexpr int kWalIndexRegionSize = 32768;
using WalIndexHeader = std::array<std::uint8_t, kWalIndexHeaderSize>;

// What every file of one engine shares.
struct EngineSettings {
  std::string vfs;  // empty: SQLite's default
  EngineUse use = EngineUse::kUtility;
  const char* Vfs() const { return vfs.empty() ? nullptr : vfs.c_str(); }
};

// A state for a file's header: what each commit of ours stamps, so that a log can be told to be
// the file's own (see log_owner.h). Never 0, which files made before the stamps hold.
std::uint32_t NewFileState() {
  std::uint32_t state = 0;
  while (state == 0) {
    sqlite3_randomness(sizeof state, &state);
    state &= 0x7fffffff;  // PRAGMA user_version takes a signed 32-bit value
  }
  return state;
}

// The directory that holds `path`.
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Why nothing can be written beside `path`: kStatusPermissionDenied on a read-only file system or
// in a directory the user cannot write, kStatusDiskFull when its file system has no room or no
// inodes left; kStatusSuccess when none of these is so.
Status PlaceStatus(const std::string& path) {
  const std::string directory = DirectoryOf(path);
  struct statvfs place {};
  if (::statvfs(directory.c_str(), &place) == 0) {
    if ((place.f_flag & ST_RDONLY) != 0) {
      return kStatusPermissionDenied;
    }
    if (::access(directory.c_str(), W_OK) != 0) {
      return kStatusPermissionDenied;
    }
    if (place.f_bavail == 0 || (place.f_files != 0 && place.f_favail == 0)) {
      return kStatusDiskFull;
    }
  }
  return kStatusSuccess;
}

// `path` as a URI of SQLite's with `parameters`: every byte but the plainest percent-encoded, so
// that "#" and "?" in a file name stay the name's.
std::string FileUri(const std::string& path, std::string_view parameters) {
  std::string uri = "file:";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '/' || c == '.' || c == '-' || c == '_') {
      uri += c;
    } else {
      constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 15];
    }
  }
  return uri + "?" + std::string(parameters);
}

// Whether the first bytes of a file that SQLite or our checks refused are still recognisably a
// forecast file's, damaged: our tables' names in the schema on the first page, the definition row
// that only our files hold on their second, or our mark where SQLite keeps it in a header whose
// own mark is damaged.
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

// A snapshot that searches share lives at most this long, whatever the calls: a writer's
// checkpoint waits for it to end.
constexpr std::chrono::milliseconds kSnapshotLifetime{100};
static_assert(kSnapshotLifetime.count() < kReclaimWaitMs,
              "a load waits out the longest snapshot before it gives its log back");
// How long an open waits for the connections of this process that must close first (each in the
// middle of one call) before it gives up with kStatusFileLocked.
constexpr std::chrono::milliseconds kDrainWait{2000};
// How long setting a log aside waits for other programs to stop using its index: a daemon's
// idle session looks once a second whether its file was replaced, and lets go of it if so.
constexpr std::chrono::milliseconds kClaimWait{3000};
// The page cache of a connection that searches: the inner pages of both trees of a file of a
// million records stay in it; the leaves come from the system's file cache.
constexpr int kSearchCacheKiB = 1024;

// A claim on a database's log index (its `-shm` file) against every other process, made the way
// SQLite's first connection to a file makes it: an exclusive lock on the byte that every
// connection using the index holds a shared lock on. While it is held no other process is using
// the index, nor can one start to. Only for a file that this process has no connection to: the
// claim's descriptor, once closed, drops every lock of the process on the file.
class IndexClaim {
 public:
  explicit IndexClaim(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)) {}
  ~IndexClaim() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  IndexClaim(const IndexClaim&) = delete;
  IndexClaim& operator=(const IndexClaim&) = delete;

  // True once held. An index that cannot be opened (a read-only place) is nobody's to claim:
  // what the caller does next fails there on its own.
  bool Take() {
    if (fd_ < 0) {
      return true;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kIndexInUseByte;
    lock.l_len = 1;
    return ::fcntl(fd_, F_SETLK, &lock) == 0;
  }

 private:
  // SQLite's unix VFS: its locks on the index start at byte 120, eight of them, then the one
  // that says the index is in use.
  static constexpr off_t kIndexInUseByte = 128;
  int fd_;
};

class SqliteFile final : public StorageFile, public HeldFile {
 public:
  SqliteFile(std::shared_ptr<const EngineSettings> settings, std::string path, OpenMode mode)
      : settings_(std::move(settings)), path_(std::move(path)), mode_(mode) {}

  ~SqliteFile() override {
    // Off the list first: once it has returned, no drain holds `use` or reaches this file.
    if (!real_.empty()) {
      openfiles::Remove(real_, this);
    }
    std::lock_guard lock(use);
    if (db_ != nullptr) {
      Disconnect();
    }
  }

  // Opens the file: see Connect.
  Status Open() {
    std::lock_guard lock(use);
    return Connect(false);
  }

  const FileDefinition& Definition() const override { return definition_; }

  // Back-to-back searches share one read transaction: starting a transaction for each search
  // costs more than the search itself (locks in the shared memory, a look at the file). The
  // snapshot is kept only while nothing has been committed since it began, which the WAL-index
  // header tells, so every search still sees every commit made before it; it lives no longer
  // than kSnapshotLifetime; and it is given up whenever the caller goes idle, so that no writer's
  // checkpoint waits for it.
  Status GetLessOrEqual(const Key& key, Record& record) override {
    return Call([&] { return Search(key, record); });
  }

  // The caller goes idle: the snapshot goes, and so does the connection if the path now names
  // another file or the file was changed in place, so that an idle session holds nothing of a
  // file that was replaced.
  void Idle() override {
    std::lock_guard lock(use);
    if (db_ == nullptr) {
      return;
    }
    EndSnapshot();
    if (!StillTheSame(path_)) {
      Disconnect();
    }
  }

  int SystemError() const override { return systemError_; }

  Status Count(std::uint64_t& count) override {
    return Call([&] { return CountRecords(count); });
  }

  Status Scan(const std::function<bool(const Record&)>& visit) override {
    return Call([&] { return ScanRecords(visit); });
  }

  Status InsertAll(std::span<const Record* const> records, std::size_t& failedIndex,
                   const std::function<void(std::size_t)>& progress) override {
    return Call([&] { return Write(records, false, failedIndex, progress); });
  }

  Status ReplaceAll(std::span<const Record* const> records, std::size_t& failedIndex,
                    const std::function<void(std::size_t)>& progress) override {
    return Call([&] { return Write(records, true, failedIndex, progress); });
  }

  Status LastUpdate(UpdateNote& note) override {
    return Call([&] { return ReadLastUpdate(note); });
  }

  // SQLite's integrity check (every page, every tree's order and free space, every NOT NULL),
  // then every record as the reads check it. A read that SQLite finds corrupt is damage too, and
  // ends that part of the check.
  Status Check(const std::function<void(const std::string&)>& problem,
               std::uint64_t& records) override {
    return Call([&] {
      EndSnapshot();
      records = 0;
      Execute(db_, "BEGIN");
      Status status = CheckInTransaction(problem, records);
      Execute(db_, "COMMIT");
      return status;
    });
  }

  // Closes the connection without a checkpoint when this is the daemon (which never writes a
  // log into a file: it may hold a file for days, during which the path may come to name
  // another) or when the file changed since it was opened; the connection of a utility that
  // finds its file as it opened it lets SQLite tidy the log away as the last one closes.
  void Disconnect() override {
    EndSnapshot();
    ResetStatements();
    if (settings_->use == EngineUse::kResident || !StillTheSame(real_)) {
      sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    sqlite3_close_v2(db_);
    db_ = nullptr;
    connected.store(false);
  }

 private:
  // Runs one call on the connection: opened afresh first when the file it was opened on is no
  // longer what the path names, and closed after it when it touched a log index that another
  // program cut short.
  template <typename Body>
  Status Call(const Body& body) {
    std::lock_guard lock(use);
    Status status = Ready();
    if (status == kStatusSuccess) {
      status = body();
    }
    if (TakeSharedMemoryFault()) {
      Disconnect();
      status = kStatusIoError;
    }
    systemError_ = status == kStatusSuccess || db_ == nullptr ? 0 : sqlite3_system_errno(db_);
    return status;
  }

  // The connection as the next call needs it: kept when the path still names the file it was
  // opened on, unchanged; else opened again on what the path names now.
  Status Ready() {
    bool drainAll = false;
    if (db_ != nullptr) {
      drainAll = faultsSeen_ != SharedMemoryFaults();
      if (!drainAll && StillTheSame(path_)) {
        return kStatusSuccess;
      }
      Disconnect();
    }
    return Connect(drainAll);
  }

  bool StillTheSame(const std::string& path) const {
    FileIdentity now;
    return IdentityOf(path, now) == 0 && now.Unchanged(identity);
  }

  // Opens the file the path names now. Before SQLite looks at its log: every connection of this
  // process on the file the path named before closes (`drainAll`: every connection on the path,
  // after another program cut a log index short); a log that belongs to another file is set
  // aside; a file with two names is refused. A file that cannot be read where it is for want of
  // a place for its log index (a read-only place) is read as it stands, when it has no log.
  Status Connect(bool drainAll) {
    std::lock_guard opening(openfiles::OpeningLock());
    char* resolved = ::realpath(path_.c_str(), nullptr);
    if (resolved == nullptr) {
      return StatusFromErrno(errno);
    }
    const std::string real = resolved;
    std::free(resolved);
    if (real != real_) {
      if (!real_.empty()) {
        openfiles::Remove(real_, this);
      }
      real_ = real;
      openfiles::Add(real_, this);
    }
    struct stat info {};
    if (::stat(real_.c_str(), &info) != 0) {
      return StatusFromErrno(errno);
    }
    if (S_ISDIR(info.st_mode)) {
      return kStatusNotForecastFile;
    }
    if (info.st_nlink > 1) {
      return kStatusFileHasLinks;
    }
    const FileIdentity opened = IdentityFromStat(info);
    // Every connection of this process on what the path named before goes first, and every one
    // on the same file opened before it was written in place: SQLite keeps one log index for
    // them all, whose header still gives the file as it was (its size in pages above all), and
    // only the first connection after the last has closed builds it afresh.
    if (!openfiles::Drain(
            real_, this,
            [&](const FileIdentity& held) { return drainAll || !held.Unchanged(opened); },
            kDrainWait)) {
      return kStatusFileLocked;
    }
    bool asItStands = false;
    Status status = OpenConnection(false);
    if (status == kStatusSuccess) {
      status = SetAsideLogOfAnotherFile(asItStands);
    }
    if (status == kStatusSuccess && asItStands) {
      CloseUninitialized();
      status = OpenConnection(true);
    }
    if (status == kStatusSuccess) {
      status = Initialize();
      if (status == kStatusFileCorrupt && !asItStands && WaitForAFreshIndex()) {
        status = OpenConnection(false);
        if (status == kStatusSuccess) {
          status = Initialize();
        }
      }
      if (status == kStatusNotForecastFile && LooksDamaged()) {
        status = kStatusFileCorrupt;
      }
      if (!asItStands && mode_ == OpenMode::kReadOnlyUse &&
          (status == kStatusFileNotFound || status == kStatusPermissionDenied) &&
          PlaceStatus(real_) == kStatusPermissionDenied && LogIsEmpty()) {
        CloseUninitialized();
        asItStands = true;
        status = OpenConnection(true);
        if (status == kStatusSuccess) {
          status = Initialize();
        }
      }
    }
    if (status != kStatusSuccess && db_ != nullptr) {
      // Nothing needs writing to a file that could not be opened.
      if (const Status place = PlaceStatus(real_);
          place == kStatusDiskFull && (status == kStatusFileNotFound || status == kStatusIoError)) {
        status = place;
      } else if (mode_ == OpenMode::kMaintenance && place == kStatusPermissionDenied &&
                 status == kStatusFileNotFound) {
        status = place;
      }
      CloseUninitialized();
    }
    if (status == kStatusSuccess) {
      identity = opened;
      faultsSeen_ = SharedMemoryFaults();
      connected.store(true);
    }
    return status;
  }

  // A file that reads as damaged may only have been met through a log index that another
  // program keeps from before the file was copied over or moved in: the index's header still
  // gives the old file's size. Closes this connection, and every other of this process on the
  // path, then waits (up to kClaimWait) until no program uses the index, so that the next
  // connection builds it afresh. False when nothing else used it (the damage is the file's) or
  // another program kept it all that time.
  bool WaitForAFreshIndex() {
    CloseUninitialized();
    if (!openfiles::Drain(
            real_, this, [](const FileIdentity&) { return true; }, kDrainWait)) {
      return false;
    }
    IndexClaim claim(real_ + "-shm");
    if (claim.Take()) {
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kClaimWait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (claim.Take()) {
        return true;
      }
    }
    return false;
  }

  // Opens the SQLite connection (`asItStands`: read-only, without a log, as SQLite's immutable
  // files are read). A file the user may only read is opened read-only for searches.
  Status OpenConnection(bool asItStands) {
    constexpr int kFlags = SQLITE_OPEN_NOMUTEX;
    int rc = SQLITE_OK;
    if (asItStands) {
      rc = sqlite3_open_v2(FileUri(real_, "immutable=1").c_str(), &db_,
                           kFlags | SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, settings_->Vfs());
    } else {
      rc = sqlite3_open_v2(real_.c_str(), &db_, kFlags | SQLITE_OPEN_READWRITE, settings_->Vfs());
      if (rc != SQLITE_OK && mode_ == OpenMode::kReadOnlyUse &&
          StatusOf(db_, rc) == kStatusPermissionDenied) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        rc = sqlite3_open_v2(real_.c_str(), &db_, kFlags | SQLITE_OPEN_READONLY, settings_->Vfs());
      }
    }
    const Status status = StatusOf(db_, rc);
    if (status != kStatusSuccess) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
    }
    return status;
  }

  // Finalises the prepared statements, which a connection must do before it closes.
  void ResetStatements() {
    walIndex_ = nullptr;
    getLessOrEqual_.Reset();
    getAbove_.Reset();
    getIndexed_.Reset();
    begin_.Reset();
    commit_.Reset();
  }

  // Closes a connection that was never made ready, leaving the file as it was.
  void CloseUninitialized() {
    ResetStatements();
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  // The first bytes of the database file (fewer when it is shorter), read through the
  // connection's own file handle: a descriptor of our own, once closed, would drop the locks
  // SQLite holds on the file. The status of the read.
  Status ReadStart(std::size_t size, std::vector<std::uint8_t>& bytes) const {
    bytes.clear();
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr) {
      return kStatusInternalError;
    }
    sqlite3_int64 fileSize = 0;
    int rc = file->pMethods->xFileSize(file, &fileSize);
    if (rc == SQLITE_OK) {
      bytes.resize(std::min<std::size_t>(
          size, static_cast<std::size_t>(std::max<sqlite3_int64>(fileSize, 0))));
    }
    if (rc == SQLITE_OK && !bytes.empty()) {
      rc = file->pMethods->xRead(file, bytes.data(), static_cast<int>(bytes.size()), 0);
    }
    return StatusOf(db_, rc);
  }

  bool LooksDamaged() const {
    std::vector<std::uint8_t> start;
    return ReadStart(3 * 4096, start) == kStatusSuccess && LooksLikeForecastFile(start);
  }

  bool LogIsEmpty() const {
    LogStates states;
    return ReadLogStatesFromFile(real_ + "-wal", states) == 0 && states.frames == 0;
  }

  // Whether the log beside the file belongs to another file (kOther), read from the log and the
  // file's header as they are now. kStatusSuccess, or the status of a failed read.
  Status JudgeLogBeside(LogOwner& owner) const {
    owner = LogOwner::kNothing;
    LogStates states;
    if (ReadLogStatesFromFile(real_ + "-wal", states) != 0 || states.frames == 0) {
      return kStatusSuccess;  // nothing to replay, or SQLite's own reading says what is wrong
    }
    std::vector<std::uint8_t> header;
    if (const Status status = ReadStart(100, header); status != kStatusSuccess) {
      return status;
    }
    // A file shorter than its header beside a log is being written (a copy over it has only
    // begun): nothing tells whose the log is, and it must not be replayed into it meanwhile.
    if (header.size() < 100) {
      return kStatusFileLocked;
    }
    owner = JudgeLog(FileState(header), states);
    return kStatusSuccess;
  }

  // Before SQLite reads the log beside the file: a log that belongs to another file is renamed
  // out of the way (named so that it says what it is), and the log index made from it removed.
  // Where it cannot be moved (a read-only place), the file is read as it stands
  // (`asItStands`), without any log, when that is all that is asked of it.
  Status SetAsideLogOfAnotherFile(bool& asItStands) {
    LogOwner owner = LogOwner::kNothing;
    if (const Status status = JudgeLogBeside(owner);
        status != kStatusSuccess || owner != LogOwner::kOther) {
      return status;
    }
    // Nothing may be using the log's index when it goes: no connection of this process, and
    // (claimed as SQLite's first connection claims it) none of another.
    if (!openfiles::Drain(
            real_, this, [](const FileIdentity&) { return true; }, kDrainWait)) {
      return kStatusFileLocked;
    }
    IndexClaim claim(real_ + "-shm");
    const auto deadline = std::chrono::steady_clock::now() + kClaimWait;
    while (!claim.Take()) {
      // Another program may set the log aside meanwhile, and use the new file's index at once.
      if (const Status status = JudgeLogBeside(owner);
          status != kStatusSuccess || owner != LogOwner::kOther) {
        return status;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return kStatusFileLocked;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Judged again under the claim: meanwhile another program may have set the log aside, and
    // then written a log of this file's own (a load), which must stay.
    if (const Status status = JudgeLogBeside(owner);
        status != kStatusSuccess || owner != LogOwner::kOther) {
      return status;
    }
    const std::string log = real_ + "-wal";
    if (const int error = SetLogAside(log, static_cast<std::int64_t>(std::time(nullptr)));
        error != 0) {
      const Status status = StatusFromErrno(error);
      if (mode_ == OpenMode::kReadOnlyUse && status == kStatusPermissionDenied) {
        asItStands = true;
        return kStatusSuccess;
      }
      return status;
    }
    ::unlink((real_ + "-shm").c_str());
    return kStatusSuccess;
  }

  // Checks that the database is a forecast file of the supported definition and prepares the
  // lookup.
  Status Initialize() {
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    Statement query;
    int rc = query.Prepare(db_, "PRAGMA application_id");
    if (rc != SQLITE_OK) {
      return StatusOf(db_, rc);
    }
    rc = sqlite3_step(query.get());
    if (rc != SQLITE_ROW) {
      return StatusOf(db_, rc);
    }
    if (sqlite3_column_int(query.get(), 0) != kApplicationId) {
      return kStatusNotForecastFile;
    }
    rc = query.Prepare(db_,
                       "SELECT format_version, record_length, key_offset, key_length, duplicates"
                       " FROM forecast_definition");
    if (rc != SQLITE_OK) {
      return StatusOf(db_, rc);
    }
    rc = sqlite3_step(query.get());
    if (rc == SQLITE_DONE) {
      return kStatusNotForecastFile;
    }
    if (rc != SQLITE_ROW) {
      return StatusOf(db_, rc);
    }
    definition_.formatVersion = sqlite3_column_int64(query.get(), 0);
    definition_.recordLength = sqlite3_column_int64(query.get(), 1);
    definition_.keyOffset = sqlite3_column_int64(query.get(), 2);
    definition_.keyLength = sqlite3_column_int64(query.get(), 3);
    definition_.duplicatesAllowed = sqlite3_column_int64(query.get(), 4) != 0;
    const FileDefinition supported;
    if (definition_.formatVersion < kOldestFormatVersion ||
        definition_.formatVersion > kFormatVersion ||
        definition_.recordLength != supported.recordLength ||
        definition_.keyOffset != supported.keyOffset ||
        definition_.keyLength != supported.keyLength ||
        definition_.duplicatesAllowed != supported.duplicatesAllowed) {
      return kStatusUnsupportedDefinition;
    }
    if (mode_ == OpenMode::kMaintenance) {
      // Sized for a load in key order, which works on the rightmost pages of the tree: the pages
      // it leaves behind go to the log before the commit (uncommitted until then), so a cache
      // of a fixed size serves a load of any size. With less than about 700 pages (2.8 MB of
      // 4 KB pages), SQLite was measured to reread and rewrite most pages once more during
      // loads of 100,000 to 1,000,000 records; 8 MB keeps well clear of that.
      Execute(db_, "PRAGMA cache_size = -8192");
    } else {
      // Searches read pages with read(), never through a mapping of the file: a file cut short
      // under a mapping raises SIGBUS. Each session keeps a small cache of its own.
      Execute(db_, ("PRAGMA cache_size = -" + std::to_string(kSearchCacheKiB)).c_str());
      FindWalIndex();
    }
    checksummed_ = definition_.formatVersion >= 2;
    if (!checksummed_) {
      // Records with checksums in a file that says it has none: its definition is damaged, and
      // believing it would skip every checksum.
      Statement checksums;
      if (checksums.Prepare(db_, "SELECT checksum FROM forecast_records LIMIT 0") == SQLITE_OK) {
        return kStatusFileCorrupt;
      }
    }
    rc = getLessOrEqual_.Prepare(db_, ("SELECT " + Columns() +
                                       " FROM forecast_records WHERE record_key <= ?1"
                                       " ORDER BY record_key DESC LIMIT 1")
                                          .c_str());
    if (rc == SQLITE_OK && checksummed_) {
      rc = getIndexed_.Prepare(db_,
                               "SELECT record_key FROM forecast_keys WHERE record_key <= ?1"
                               " ORDER BY record_key DESC LIMIT 1");
    } else if (rc == SQLITE_OK) {
      rc = getAbove_.Prepare(db_, ("SELECT " + Columns() +
                                   " FROM forecast_records WHERE record_key > ?1"
                                   " ORDER BY record_key LIMIT 1")
                                      .c_str());
    }
    if (rc == SQLITE_OK && walIndex_ != nullptr) {
      rc = begin_.Prepare(db_, "BEGIN");
      if (rc == SQLITE_OK) {
        rc = commit_.Prepare(db_, "COMMIT");
      }
    }
    return StatusOf(db_, rc);
  }

  Status Search(const Key& key, Record& record) {
    if (walIndex_ != nullptr) {
      const auto now = std::chrono::steady_clock::now();
      if (snapshotHeld_ &&
          (ReadWalIndexHeader() != snapshotHeader_ || now - snapshotBegan_ > kSnapshotLifetime)) {
        EndSnapshot();
      }
      if (!snapshotHeld_) {
        // The header is read before the transaction begins, so the snapshot is never older
        // than the header it is compared with later.
        snapshotHeader_ = ReadWalIndexHeader();
        snapshotHeld_ = sqlite3_step(begin_.get()) == SQLITE_DONE;
        snapshotBegan_ = now;
        sqlite3_reset(begin_.get());
      }
    }
    // The row found is checked, and its key is compared with the search's: damage to the tree's
    // pages can lead a search to an intact row on the wrong side of the key. An intact row on
    // the right side can still be the wrong one: a key damaged into a greater one hides its row
    // from the search, and a page of the tree that has lost its last rows hides those, and the
    // search then finds the row before them. So the same search is made in the file's second
    // tree, of the keys alone, which damage to one page cannot change along with the first:
    // both must find the same key.
    Record found;
    Status status = ReadOne(getLessOrEqual_.get(), key, found);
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
    if (status != kStatusSuccess && status != kStatusKeyNotFound) {
      EndSnapshot();
    }
    return status;
  }

  Status CountRecords(std::uint64_t& count) {
    EndSnapshot();
    Statement query;
    int rc = query.Prepare(db_, "SELECT count(*) FROM forecast_records");
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(query.get());
    }
    if (rc != SQLITE_ROW) {
      return StatusOf(db_, rc);
    }
    count = static_cast<std::uint64_t>(sqlite3_column_int64(query.get(), 0));
    return kStatusSuccess;
  }

  Status ScanRecords(const std::function<bool(const Record&)>& visit) {
    EndSnapshot();
    Statement query;
    int rc = query.Prepare(
        db_, ("SELECT " + Columns() + " FROM forecast_records ORDER BY record_key").c_str());
    if (rc != SQLITE_OK) {
      return StatusOf(db_, rc);
    }
    // The key index is read alongside: it must hold the same keys, no more and no fewer.
    Statement keys;
    if (checksummed_) {
      rc = keys.Prepare(db_, "SELECT record_key FROM forecast_keys ORDER BY record_key");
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
                   std::memcmp(sqlite3_column_blob(keys.get(), 0), record.data(), kKeyLength) !=
                       0) {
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

  Status ReadLastUpdate(UpdateNote& note) {
    EndSnapshot();
    note = {};
    Statement query;
    if (query.Prepare(db_, "SELECT kind, at, records FROM forecast_updates") != SQLITE_OK) {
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

  // Adds `records` (or, with `replace`, makes them the file's records) in one transaction that
  // also notes the update and stamps the file with a new state; then gives the log back.
  Status Write(std::span<const Record* const> records, bool replace, std::size_t& failedIndex,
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
      rc = Execute(db_, checksummed_ ? "DELETE FROM forecast_records; DELETE FROM forecast_keys"
                                     : "DELETE FROM forecast_records");
      status = StatusOf(db_, rc);
    }
    if (status == kStatusSuccess) {
      status = InsertInTransaction(records, failedIndex, progress);
    }
    if (status == kStatusSuccess) {
      status = NoteUpdate(replace, records.size());
    }
    if (status == kStatusSuccess) {
      rc = Execute(db_, ("PRAGMA user_version = " + std::to_string(NewFileState())).c_str());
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
    if (IdentityOf(real_, now) == 0 && now.SameFile(identity)) {
      identity = now;
    }
    return status;
  }

  // Commits the state the file's header already holds, so that the log holds it as well (the
  // header is on the first page, which every commit of the stamp writes to the log): the log
  // is then recognisably this file's, whatever commits follow, until it is given back.
  Status StampCurrentState() {
    int rc = Execute(db_, "BEGIN IMMEDIATE");
    Statement query;
    if (rc == SQLITE_OK) {
      rc = query.Prepare(db_, "PRAGMA user_version");
    }
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(query.get()) == SQLITE_ROW ? SQLITE_OK : sqlite3_errcode(db_);
    }
    if (rc == SQLITE_OK) {
      const std::string stamp =
          "PRAGMA user_version = " + std::to_string(sqlite3_column_int(query.get(), 0));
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

  // Keeps what this update was and when it committed, in the update's own transaction (the one
  // row of forecast_updates, made on the first update of a file older than it).
  Status NoteUpdate(bool replace, std::size_t records) {
    int rc = Execute(db_, (std::string(kUpdatesTable) + ";DELETE FROM forecast_updates").c_str());
    Statement insert;
    if (rc == SQLITE_OK) {
      rc = insert.Prepare(db_,
                          "INSERT INTO forecast_updates VALUES(?1, CAST(strftime('%s', 'now')"
                          " AS INTEGER), ?2)");
    }
    if (rc == SQLITE_OK) {
      sqlite3_bind_int(insert.get(), 1, replace ? 1 : 0);
      sqlite3_bind_int64(insert.get(), 2, static_cast<sqlite3_int64>(records));
      rc = sqlite3_step(insert.get());
    }
    return StatusOf(db_, rc);
  }

  Status CheckInTransaction(const std::function<void(const std::string&)>& problem,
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
    Statement scan;
    rc = scan.Prepare(
        db_, ("SELECT " + Columns() + " FROM forecast_records ORDER BY record_key").c_str());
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
            {static_cast<const std::uint8_t*>(sqlite3_column_blob(scan.get(), 0)), kKeyLength});
      }
    }
    if (rc != SQLITE_DONE) {
      return stopped(records == 0 ? std::string("the records cannot be read")
                                  : "the records after \"" + last + "\" cannot be read",
                     rc);
    }
    return checksummed_ ? CheckKeyIndex(problem, stopped) : kStatusSuccess;
  }

  // The keys of the records against the key index, each side read whole: a key on one side
  // only is damage.
  template <typename Stopped>
  Status CheckKeyIndex(const std::function<void(const std::string&)>& problem,
                       const Stopped& stopped) {
    Statement differences;
    int rc = differences.Prepare(
        db_,
        "SELECT record_key, 0 FROM forecast_records"
        " WHERE record_key NOT IN (SELECT record_key FROM forecast_keys)"
        " UNION ALL SELECT record_key, 1 FROM forecast_keys"
        " WHERE record_key NOT IN (SELECT record_key FROM forecast_records) ORDER BY 1");
    if (rc != SQLITE_OK) {
      return stopped("the key index cannot be read", rc);
    }
    while ((rc = sqlite3_step(differences.get())) == SQLITE_ROW) {
      const auto* key = static_cast<const std::uint8_t*>(sqlite3_column_blob(differences.get(), 0));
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

  // The columns every read of records selects, for CheckRow.
  std::string Columns() const {
    return checksummed_ ? "record_key, record, checksum" : "record_key, record";
  }

  // The record of the row `statement` is on, once CheckRow finds nothing wrong with it.
  Status CopyRecord(sqlite3_stmt* statement, Record& record) const {
    if (CheckRow(statement, checksummed_) != RowDamage::kIntact) {
      return kStatusFileCorrupt;
    }
    std::memcpy(record.data(), sqlite3_column_blob(statement, 1), record.size());
    return kStatusSuccess;
  }

  // The key index's answer to the search for `key` against the records' answer: `found` (null
  // when the records hold no key at or below it, `status` kStatusKeyNotFound). `status` when
  // both agree, kStatusFileCorrupt when they do not.
  Status MatchIndexed(const Key& key, const Record* found, Status status) {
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

  // Runs a search of one row for `key`: the row's record, once checked; kStatusKeyNotFound when
  // there is no row.
  Status ReadOne(sqlite3_stmt* statement, const Key& key, Record& record) const {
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

  // Binds `rows` to a statement that inserts that many rows, and runs it.
  int InsertRows(sqlite3_stmt* statement, std::span<const Record* const> rows) const {
    const int columns = checksummed_ ? 3 : 2;
    for (std::size_t row = 0; row < rows.size(); ++row) {
      const int parameter = static_cast<int>(row) * columns + 1;
      sqlite3_bind_blob(statement, parameter, rows[row]->data(), static_cast<int>(kKeyLength),
                        SQLITE_STATIC);
      sqlite3_bind_blob(statement, parameter + 1, rows[row]->data(),
                        static_cast<int>(kRecordLength), SQLITE_STATIC);
      if (checksummed_) {
        sqlite3_bind_int64(statement, parameter + 2, Checksum(rows[row]->data()));
      }
    }
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    return rc;
  }

  Status InsertInTransaction(std::span<const Record* const> records, std::size_t& failedIndex,
                             const std::function<void(std::size_t)>& progress) {
    Statement one;
    Statement batch;
    const int columns = checksummed_ ? 3 : 2;
    int rc = one.Prepare(db_, InsertSql(1, columns).c_str());
    if (rc == SQLITE_OK) {
      rc = batch.Prepare(db_, InsertSql(kBatchRows, columns).c_str());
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

  // Adds the keys of records just added to the key index. Every key is new to the records, so
  // a key the index holds already means the file is damaged.
  Status InsertKeys(std::span<const Record* const> records) {
    std::string sql = "INSERT INTO forecast_keys VALUES(?)";
    Statement one;
    int rc = one.Prepare(db_, sql.c_str());
    for (std::size_t row = 1; row < kKeyBatchRows; ++row) {
      sql += ", (?)";
    }
    Statement batch;
    if (rc == SQLITE_OK) {
      rc = batch.Prepare(db_, sql.c_str());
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

  // Copies what the log holds into the database and cuts the log to nothing. A transaction
  // that is rolled back leaves the pages it wrote in the log, and SQLite writes over them later
  // but never shortens the file: only the last connection to close removes it, and the daemon
  // may hold the file for days. So a load gives back what it wrote, and first what one killed
  // earlier left. This tries for up to `waitMs` while readers are in the log; if they stay, the
  // next load reclaims it. It tries again and again rather than wait in SQLite's busy handler:
  // that waits for the lock of the oldest reader's place in the log, which a reader that
  // searches without pause takes again the moment it renews its snapshot, while a new attempt
  // sees that the reader has moved on and copies that much further; once all is copied, renewed
  // snapshots read the database alone and the log can be cut.
  void ReclaimLog(int waitMs) {
    sqlite3_busy_timeout(db_, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
               SQLITE_BUSY &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  }

  // The database's shared memory, where its WAL-index lives; searches hold no snapshot without
  // it (a file not in WAL mode, or a VFS without shared memory).
  void FindWalIndex() {
    Statement mode;
    if (mode.Prepare(db_, "PRAGMA journal_mode") != SQLITE_OK ||
        sqlite3_step(mode.get()) != SQLITE_ROW ||
        std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(mode.get(), 0)), "wal") !=
            0) {
      return;
    }
    // The statements above have opened the WAL and mapped its index; this asks for the same
    // mapping, creating nothing.
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
        file->pMethods->xShmMap == nullptr) {
      return;
    }
    void volatile* region = nullptr;
    if (file->pMethods->xShmMap(file, 0, kWalIndexRegionSize, 0, &region) == SQLITE_OK) {
      walIndex_ = static_cast<const volatile std::uint8_t*>(region);
    }
  }

  WalIndexHeader ReadWalIndexHeader() const {
    std::atomic_thread_fence(std::memory_order_acquire);
    WalIndexHeader header;
    for (std::size_t i = 0; i < header.size(); ++i) {
      header[i] = walIndex_[i];
    }
    return header;
  }

  void EndSnapshot() {
    if (!snapshotHeld_) {
      return;
    }
    snapshotHeld_ = false;
    if (sqlite3_step(commit_.get()) != SQLITE_DONE && !sqlite3_get_autocommit(db_)) {
      Execute(db_, "ROLLBACK");
    }
    sqlite3_reset(commit_.get());
  }

  std::shared_ptr<const EngineSettings> settings_;
  const std::string path_;  // as the caller named it
  const OpenMode mode_;
  std::string real_;  // what it resolved to at the last open, as listed in openfiles
  sqlite3* db_ = nullptr;
  int systemError_ = 0;
  std::uint64_t faultsSeen_ = 0;  // the process's faults of log indexes when it was opened
  FileDefinition definition_;
  // Format version 2: each record keeps a checksum, and the key index stands beside them.
  bool checksummed_ = false;
  Statement getLessOrEqual_;
  Statement getAbove_;    // the first row above a search's key (format version 1)
  Statement getIndexed_;  // the same search in the key index (format version 2)
  Statement begin_;
  Statement commit_;
  const volatile std::uint8_t* walIndex_ = nullptr;
  WalIndexHeader snapshotHeader_{};
  std::chrono::steady_clock::time_point snapshotBegan_;
  bool snapshotHeld_ = false;
};

class SqliteEngine final : public StorageEngine {
 public:
  explicit SqliteEngine(EngineSettings settings)
      : settings_(std::make_shared<const EngineSettings>(std::move(settings))) {
    InitializeSqlite();
  }

  Status Create(const std::string& path) override {
    // Claiming the name first makes creation fail on an existing file instead of adopting it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      return StatusFromErrno(errno);
    }
    ::close(fd);
    // A log or log index left beside the name by a file that had it before belongs to that file.
    SetAsideLeftovers(path);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, settings_->Vfs());
    if (rc == SQLITE_OK) {
      rc = Execute(db, "PRAGMA journal_mode = WAL");
    }
    if (rc == SQLITE_OK) {
      rc = Execute(db, ("BEGIN;" + Schema() +
                        "PRAGMA user_version = " + std::to_string(NewFileState()) + ";COMMIT;")
                           .c_str());
    }
    Status status = StatusOf(db, rc);
    if (status == kStatusFileNotFound || status == kStatusIoError) {
      if (const Status place = PlaceStatus(path); place != kStatusSuccess) {
        status = place;
      }
    }
    sqlite3_close_v2(db);
    if (status != kStatusSuccess) {
      ::unlink(path.c_str());
      ::unlink((path + "-wal").c_str());
      ::unlink((path + "-shm").c_str());
    }
    return status;
  }

  Status Open(const std::string& path, OpenMode mode, std::unique_ptr<StorageFile>& file) override {
    file.reset();
    if (path.empty() || path.find('\0') != std::string::npos) {
      return kStatusInvalidFileName;
    }
    auto opened = std::make_unique<SqliteFile>(settings_, path, mode);
    const Status status = opened->Open();
    if (status == kStatusSuccess) {
      file = std::move(opened);
    }
    return status;
  }

 private:
  static void SetAsideLeftovers(const std::string& path) {
    const std::string log = path + "-wal";
    struct stat info {};
    if (::lstat(log.c_str(), &info) == 0) {
      SetLogAside(log, static_cast<std::int64_t>(std::time(nullptr)));
    }
    ::unlink((path + "-shm").c_str());
  }

  std::shared_ptr<const EngineSettings> settings_;
};

}  // namespace

Status StatusFromSqlite(int resultCode, int systemErrno) {
  switch (resultCode & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return kStatusSuccess;
    case SQLITE_NOTADB:
    // Our statements are fixed and valid, so a plain error means the tables are not ours.
    case SQLITE_ERROR:
      return kStatusNotForecastFile;
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
      return kStatusFileCorrupt;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return kStatusFileLocked;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return kStatusPermissionDenied;
    case SQLITE_FULL:
      return kStatusDiskFull;
    case SQLITE_CONSTRAINT:
      return kStatusDuplicateKey;
    case SQLITE_CANTOPEN: {
      const Status status = StatusFromErrno(systemErrno);
      return status == kStatusSuccess || status == kStatusIoError ? kStatusFileNotFound : status;
    }
    case SQLITE_IOERR:
      return kStatusIoError;
    default:
      return kStatusInternalError;
  }
}

std::int64_t RecordChecksum(const Record& record) {
  return Checksum(record.data());
}

std::unique_ptr<StorageEngine> MakeSqliteEngine(std::string vfs, EngineUse use) {
  return std::make_unique<SqliteEngine>(EngineSettings{.vfs = std::move(vfs), .use = use});
}

}  // namespace recordmanager
