// A forecast file's connection: opened on what the path names, read-only and immutable, kept while
// the path still names the same file unchanged, opened afresh otherwise.
#include "recordmanager/engine/sqlite/sqlite_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "recordmanager/contract/status.h"
#include "recordmanager/engine/sqlite/format.h"

namespace recordmanager::sqlite {

namespace {

// The page cache of a connection that searches: the inner pages of both trees of a file of a
// million records stay in it; the leaves come from the system's file cache.
constexpr int kSearchCacheKiB = 1024;
// How often an open tries again when the name comes to name another file while it opens.
constexpr int kOpenAttempts = 5;

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

FileIdentity IdentityFromStat(const struct stat& info) {
  return {.device = info.st_dev,
          .inode = info.st_ino,
          .size = info.st_size,
          .modified = info.st_mtim,
          .changed = info.st_ctim,
          .links = info.st_nlink};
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

}  // namespace

bool FileIdentity::Unchanged(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         SameTime(modified, other.modified) && SameTime(changed, other.changed) &&
         links == other.links;
}

bool IdentityOf(const std::string& path, FileIdentity& identity) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return false;
  }
  identity = IdentityFromStat(info);
  return true;
}

void SqliteFile::Idle() {
  if (db_ != nullptr && !StillTheSame()) {
    Disconnect();
  }
}

void SqliteFile::Disconnect() {
  getLessThanOrEqual_.Reset();
  getAbove_.Reset();
  getIndexed_.Reset();
  sqlite3_close_v2(db_);
  db_ = nullptr;
  overlay_.reset();  // after the connection that reads through it
}

Status SqliteFile::Ready() {
  if (db_ != nullptr) {
    if (StillTheSame()) {
      return kStatusSuccess;
    }
    Disconnect();
  }
  return Connect();
}

bool SqliteFile::StillTheSame() const {
  FileIdentity now;
  return IdentityOf(path_, now) && now.Unchanged(identity_);
}

Status SqliteFile::Connect() {
  Disconnect();
  Status status = kStatusSuccess;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    char* resolved = ::realpath(path_.c_str(), nullptr);
    if (resolved == nullptr) {
      return StatusFromErrno(errno);
    }
    real_ = resolved;
    std::free(resolved);
    struct stat before {};
    if (::stat(real_.c_str(), &before) != 0) {
      return StatusFromErrno(errno);
    }
    if (S_ISDIR(before.st_mode)) {
      return kStatusNotForecastFile;
    }
    // A file of two names cannot be renamed over as one: a new file would take one name only.
    if (before.st_nlink > 1) {
      return kStatusFileHasLinks;
    }
    status = OpenConnection(nullptr);
    std::vector<std::uint8_t> header;
    if (status == kStatusSuccess) {
      status = ReadStart(100, header);
    }
    walForm_ = InWalMode(header);
    if (status == kStatusSuccess && walForm_) {
      if (std::unique_ptr<LogOverlay> own = OwnLog(header)) {
        Disconnect();
        overlay_ = std::move(own);
        status = OpenConnection(overlay_.get());
      }
    }
    // The file opened is the one the name named before: else the name was given another file
    // meanwhile, and that one is opened.
    FileIdentity after;
    if (status == kStatusSuccess &&
        !(IdentityOf(real_, after) && after.Unchanged(IdentityFromStat(before)))) {
      Disconnect();
      continue;
    }
    if (status == kStatusSuccess) {
      status = Initialize();
      if (status == kStatusNotForecastFile && LooksDamaged()) {
        status = kStatusFileCorrupt;
      }
    }
    if (status == kStatusSuccess) {
      identity_ = IdentityFromStat(before);
      return kStatusSuccess;
    }
    Disconnect();
    return status;
  }
  return kStatusFileLocked;  // the name named another file at every attempt
}

std::unique_ptr<LogOverlay> SqliteFile::OwnLog(const std::vector<std::uint8_t>& header) const {
  const std::string log = real_ + "-wal";
  LogFrames frames;
  if (!ReadLogFramesFromFile(log, frames).ok()) {
    return nullptr;
  }
  const LogOwner owner = JudgeLog(FileState(header), frames);
  if (owner != LogOwner::kFile && owner != LogOwner::kUnknown) {
    return nullptr;  // nothing committed, or another file's: the file is read as it stands
  }
  return std::make_unique<LogOverlay>(log, std::move(frames));
}

Status SqliteFile::OpenConnection(const LogOverlay* overlay) {
  // Immutable: SQLite takes no lock and never looks beside the file (no log, no log index, no
  // journal), so reading needs no right but to read the file. The file is never written in
  // place (a change is a new file renamed over it, which the next call sees), and a copy over
  // it in place is seen by its size or times, and opened afresh.
  std::string parameters = "immutable=1";
  const char* vfs = settings_->Vfs();
  if (overlay != nullptr) {
    parameters += '&';
    parameters += overlay->UriParameters();
    vfs = LogOverlay::Vfs(settings_->vfs);
  }
  const int rc = sqlite3_open_v2(FileUri(real_, parameters).c_str(), &db_,
                                 SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, vfs);
  const Status status = StatusOf(db_, rc);
  if (status != kStatusSuccess) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  return status;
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

Status SqliteFile::Initialize() {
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
  // Searches read pages with read(), never through a mapping of the file: a file cut short
  // under a mapping raises SIGBUS. Each session keeps a small cache of its own; a load reads
  // the file once, in key order, and needs no more.
  Execute(db_, ("PRAGMA cache_size = -" + std::to_string(kSearchCacheKiB)).c_str());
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
  return StatusOf(db_, rc);
}

}  // namespace recordmanager::sqlite
