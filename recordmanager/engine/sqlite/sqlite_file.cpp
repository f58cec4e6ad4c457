// A forecast file's connection: opened on what the path names, kept while the path still names
// the same file unchanged, opened afresh otherwise, with the log beside the file judged first.
#include "recordmanager/engine/sqlite/sqlite_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <thread>

#include "recordmanager/contract/status.h"
#include "recordmanager/engine/sqlite/format.h"

namespace recordmanager::sqlite {

namespace {

// How long an open waits for the connections of this process that must close first (each in the
// middle of one call) before it gives up with kStatusFileLocked.
constexpr std::chrono::milliseconds kDrainWait{2000};
// How long setting a log aside waits for other programs to stop using its index: a daemon's
// idle session looks every kIdleLookMs whether its file was replaced, and lets go of it if so.
constexpr std::chrono::milliseconds kClaimWait{3000};
static_assert(kIdleLookMs < kClaimWait.count(),
              "setting a log aside waits for an idle session's next look");
// The page cache of a connection that searches: the inner pages of both trees of a file of a
// million records stay in it; the leaves come from the system's file cache.
constexpr int kSearchCacheKiB = 1024;

// The directory that holds `path`.
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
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

}  // namespace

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

SqliteFile::~SqliteFile() {
  // Off the list first: once it has returned, no drain holds `use` or reaches this file.
  if (!real_.empty()) {
    openfiles::Remove(real_, this);
  }
  std::lock_guard lock(use);
  if (db_ != nullptr) {
    Disconnect();
  }
}

Status SqliteFile::Open() {
  std::lock_guard lock(use);
  return Connect(false);
}

void SqliteFile::Idle() {
  std::lock_guard lock(use);
  if (db_ == nullptr) {
    return;
  }
  EndSnapshot();
  if (!StillTheSame(path_)) {
    Disconnect();
  }
}

void SqliteFile::Disconnect() {
  EndSnapshot();
  ResetStatements();
  if (settings_->use == EngineUse::kResident || !StillTheSame(real_)) {
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  sqlite3_close_v2(db_);
  db_ = nullptr;
  connected.store(false);
}

Status SqliteFile::Ready() {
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

bool SqliteFile::StillTheSame(const std::string& path) const {
  FileIdentity now;
  return IdentityOf(path, now).ok() && now.Unchanged(identity);
}

Status SqliteFile::Connect(bool drainAll) {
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
    // A full place explains a file that could not be made or read; a place the user cannot
    // write explains a file maintenance could not make.
    if (const Status place = PlaceStatus(real_);
        (place == kStatusDiskFull && (status == kStatusFileNotFound || status == kStatusIoError)) ||
        (mode_ == OpenMode::kMaintenance && place == kStatusPermissionDenied &&
         status == kStatusFileNotFound)) {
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

bool SqliteFile::WaitForAFreshIndex() {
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

Status SqliteFile::OpenConnection(bool asItStands) {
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

void SqliteFile::ResetStatements() {
  walIndex_ = nullptr;
  getLessThanOrEqual_.Reset();
  getAbove_.Reset();
  getIndexed_.Reset();
  begin_.Reset();
  commit_.Reset();
}

void SqliteFile::CloseUninitialized() {
  ResetStatements();
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

Status SqliteFile::ReadStart(std::size_t size, std::vector<std::uint8_t>& bytes) const {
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

bool SqliteFile::LooksDamaged() const {
  std::vector<std::uint8_t> start;
  return ReadStart(std::size_t{3} * 4096, start) == kStatusSuccess &&
         format::LooksLikeForecastFile(start);
}

bool SqliteFile::LogIsEmpty() const {
  LogStates states;
  return ReadLogStatesFromFile(real_ + "-wal", states).ok() && states.frames == 0;
}

Status SqliteFile::JudgeLogBeside(LogOwner& owner) const {
  owner = LogOwner::kNothing;
  LogStates states;
  if (!ReadLogStatesFromFile(real_ + "-wal", states).ok() || states.frames == 0) {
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

Status SqliteFile::SetAsideLogOfAnotherFile(bool& asItStands) {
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
  if (const Outcome aside = SetLogAside(log, static_cast<std::int64_t>(std::time(nullptr)));
      !aside.ok()) {
    if (mode_ == OpenMode::kReadOnlyUse && aside.status == kStatusPermissionDenied) {
      asItStands = true;
      return kStatusSuccess;
    }
    return aside.status;
  }
  ::unlink((real_ + "-shm").c_str());
  return kStatusSuccess;
}

Status SqliteFile::Initialize() {
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  Statement query;
  int rc = query.Prepare(db_, format::kReadMarkSql);
  if (rc != SQLITE_OK) {
    return StatusOf(db_, rc);
  }
  rc = sqlite3_step(query.get());
  if (rc != SQLITE_ROW) {
    return StatusOf(db_, rc);
  }
  if (sqlite3_column_int(query.get(), 0) != format::kApplicationId) {
    return kStatusNotForecastFile;
  }
  rc = query.Prepare(db_, format::kReadDefinitionSql);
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
  checksummed_ = format::KeepsChecksums(definition_.formatVersion);
  if (!checksummed_) {
    // Records with checksums in a file that says it has none: its definition is damaged, and
    // believing it would skip every checksum.
    Statement checksums;
    if (checksums.Prepare(db_, format::kProbeChecksumsSql) == SQLITE_OK) {
      return kStatusFileCorrupt;
    }
  }
  rc = getLessThanOrEqual_.Prepare(db_, format::SearchSql(checksummed_).c_str());
  if (rc == SQLITE_OK && checksummed_) {
    rc = getIndexed_.Prepare(db_, format::kSearchKeyIndexSql);
  } else if (rc == SQLITE_OK) {
    rc = getAbove_.Prepare(db_, format::SearchAboveSql(checksummed_).c_str());
  }
  if (rc == SQLITE_OK && walIndex_ != nullptr) {
    rc = begin_.Prepare(db_, "BEGIN");
    if (rc == SQLITE_OK) {
      rc = commit_.Prepare(db_, "COMMIT");
    }
  }
  return StatusOf(db_, rc);
}

}  // namespace recordmanager::sqlite
