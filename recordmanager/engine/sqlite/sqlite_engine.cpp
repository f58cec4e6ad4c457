// The engine: makes new forecast files and opens them as SqliteFile.
#include "recordmanager/engine/sqlite/sqlite_engine.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "recordmanager/contract/status.h"
#include "recordmanager/engine/sqlite/format.h"
#include "recordmanager/engine/sqlite/log_owner.h"
#include "recordmanager/engine/sqlite/sqlite_file.h"

namespace recordmanager {

namespace {

void InitializeSqlite() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The default memory statistics take a global lock on every allocation, which serialises
    // the daemon's sessions; nothing here reads them.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_initialize();
  });
}

class SqliteEngine final : public StorageEngine {
 public:
  explicit SqliteEngine(sqlite::EngineSettings settings)
      : settings_(std::make_shared<const sqlite::EngineSettings>(std::move(settings))) {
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
      rc = sqlite::Execute(db, sqlite::format::kWalModeSql);
    }
    if (rc == SQLITE_OK) {
      rc = sqlite::Execute(db, ("BEGIN;" + sqlite::format::Schema(kFormatVersion) +
                                sqlite::format::StampStateSql(sqlite::NewFileState()) + ";COMMIT;")
                                   .c_str());
    }
    Status status = sqlite::StatusOf(db, rc);
    if (status == kStatusFileNotFound || status == kStatusIoError) {
      if (const Status place = sqlite::PlaceStatus(path); place != kStatusSuccess) {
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

  Outcome Open(const std::string& path, OpenMode mode,
               std::unique_ptr<StorageFile>& file) override {
    file.reset();
    if (path.empty() || path.find('\0') != std::string::npos) {
      return Failed(kStatusInvalidFileName);
    }
    auto opened = std::make_unique<sqlite::SqliteFile>(settings_, path, mode);
    const Status status = opened->Open();
    if (status == kStatusSuccess) {
      file = std::move(opened);
    }
    return Failed(status);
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

  std::shared_ptr<const sqlite::EngineSettings> settings_;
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

std::unique_ptr<StorageEngine> MakeSqliteEngine(std::string vfs, EngineUse use) {
  return std::make_unique<SqliteEngine>(sqlite::EngineSettings{.vfs = std::move(vfs), .use = use});
}

}  // namespace recordmanager
