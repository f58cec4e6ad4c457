// The engine: makes new forecast files and opens them as SqliteFile.
#include "recordmanager/engine/sqlite/sqlite_engine.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "recordmanager/contract/status.h"
#include "recordmanager/engine/sqlite/format.h"
#include "recordmanager/engine/sqlite/log_owner.h"
#include "recordmanager/engine/sqlite/new_file.h"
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

  // The new file is built under a temporary name and given its name only if nothing has it by
  // then, so that creation never adopts a file made meanwhile.
  Status Create(const std::string& path) override {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
      return kStatusFileExists;
    }
    const std::string directory = sqlite::DirectoryOf(path);
    char* resolved = ::realpath(directory.c_str(), nullptr);
    if (resolved == nullptr) {
      return StatusFromErrno(errno);
    }
    std::string real = resolved;
    if (real != "/") {
      real += '/';
    }
    real.append(path, path.rfind('/') + 1);
    std::free(resolved);
    sqlite::WriterLock lock;
    if (const Outcome locked = lock.Take(real, kLockWaitLimit); !locked.ok()) {
      return locked.status;
    }
    sqlite::NewFile file;
    if (const Outcome made = file.Make(real, 0644, nullptr); !made.ok()) {
      return made.status;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.path().c_str(), &db, SQLITE_OPEN_READWRITE, settings_->Vfs());
    if (rc == SQLITE_OK) {
      rc = sqlite::Execute(db, sqlite::format::kNewFileSettingsSql);
    }
    if (rc == SQLITE_OK) {
      rc = sqlite::Execute(db,
                           ("BEGIN;" + sqlite::format::Schema(kFormatVersion) + "COMMIT;").c_str());
    }
    Status status = sqlite::StatusOf(db, rc);
    if (sqlite3_close_v2(db) != SQLITE_OK && status == kStatusSuccess) {
      status = kStatusIoError;
    }
    if (status == kStatusFileNotFound || status == kStatusIoError) {
      if (const Status place = sqlite::PlaceStatus(real); place != kStatusSuccess) {
        status = place;
      }
    }
    if (status == kStatusSuccess) {
      status = file.Install(real, false).status;
    }
    if (status == kStatusSuccess) {
      // A log or log index left beside the name by a file of an earlier build belongs to that
      // file.
      if (::lstat((real + "-wal").c_str(), &info) == 0) {
        SetLogAside(real + "-wal", static_cast<std::int64_t>(std::time(nullptr)));
      }
      ::unlink((real + "-shm").c_str());
    }
    return status;
  }

  // Every file is opened the same way, to read: a write builds a new file (sqlite_writes.cpp).
  Outcome Open(const std::string& path, OpenMode /*mode*/,
               std::unique_ptr<StorageFile>& file) override {
    file.reset();
    if (path.empty() || path.find('\0') != std::string::npos) {
      return Failed(kStatusInvalidFileName);
    }
    auto opened = std::make_unique<sqlite::SqliteFile>(settings_, path);
    const Status status = opened->Open();
    if (status == kStatusSuccess) {
      file = std::move(opened);
    }
    return Failed(status);
  }

 private:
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

std::unique_ptr<StorageEngine> MakeSqliteEngine(std::string vfs) {
  return std::make_unique<SqliteEngine>(sqlite::EngineSettings{.vfs = std::move(vfs)});
}

}  // namespace recordmanager
