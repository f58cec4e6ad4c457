/*
 * Serves SQLite's reads of a database from two places: pages found in a log's committed frames
 * come from the log, the others from the file itself. A LogOverlay enters itself in a process-wide
 * registry under a number, UriParameters hands that number out, and Open looks it up when SQLite
 * opens a main database through the VFS that Vfs registered. Each open file then keeps a plain
 * pointer to its overlay, so the overlay has to outlive the connections on it. Files opened
 * without the parameter are read straight from the base VFS, but writes and truncation are refused
 * for them too.
 */
#include "recordmanager/engine/sqlite/log_overlay.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace recordmanager::sqlite {

namespace {

// The overlays by their number, for the VFS's opens to find.
std::mutex& RegistryLock() {
  static std::mutex lock;
  return lock;
}
// Hold RegistryLock around every use; the map does not own the overlays.
std::map<std::uint64_t, const LogOverlay*>& Registry() {
  static std::map<std::uint64_t, const LogOverlay*> overlays;
  return overlays;
}

constexpr const char* kParameter = "earlier_log";

// One registered VFS over a base VFS: SQLite keeps a pointer to it as long as the process lives.
struct Wrapper {
  // SQLite keeps the address of `vfs`, and its zName points into `name`, so a registered Wrapper
  // must not move or be renamed.
  sqlite3_vfs vfs{};
  sqlite3_vfs* base = nullptr;
  std::string name;
};

// A file opened through the overlay: the base file's structure follows it in the same
// allocation. Only the main database of a connection on an overlay is read through it.
struct File {
  // Has to stay the first member: SQLite passes a pointer to it, which Own casts back to the whole
  // File.
  sqlite3_file own;
  sqlite3_file* base;
  const LogOverlay* overlay;  // null: the file is read as it is
  int log;                    // the log, read for the pages it holds
};

File* Own(sqlite3_file* file) {
  return reinterpret_cast<File*>(file);
}
sqlite3_file* Base(sqlite3_file* file) {
  return Own(file)->base;
}
sqlite3_vfs* BaseOf(sqlite3_vfs* vfs) {
  return static_cast<Wrapper*>(vfs->pAppData)->base;
}

// Succeeds only with all `size` bytes: a short read goes on where it stopped, an interrupted one
// is tried again, and the end of the log or another error fails.
bool ReadLog(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
    if (n <= 0 && !(n < 0 && errno == EINTR)) {
      return false;
    }
    if (n > 0) {
      bytes += n;
      size -= static_cast<std::size_t>(n);
      offset += static_cast<std::uint64_t>(n);
    }
  }
  return true;
}

int Close(sqlite3_file* file) {
  if (Own(file)->log >= 0) {
    ::close(Own(file)->log);
  }
  return Base(file)->pMethods->xClose(Base(file));
}

// A read of the database, a page at a time: a page the log holds comes from the log, any other
// from the file; past the size of the last commit there is nothing.
int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  const LogOverlay* overlay = Own(file)->overlay;
  if (overlay == nullptr) {
    return Base(file)->pMethods->xRead(Base(file), buffer, amount, offset);
  }
  const LogFrames& frames = overlay->frames();
  const std::uint64_t pageSize = frames.pageSize;
  const std::uint64_t end = frames.pages * pageSize;
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  auto at = static_cast<std::uint64_t>(offset);
  std::size_t left = static_cast<std::size_t>(amount);
  while (left > 0) {
    // SQLite requires the unread rest of the buffer to be zeroed when a short read is reported.
    if (at >= end) {
      std::memset(bytes, 0, left);
      return SQLITE_IOERR_SHORT_READ;
    }
    // Pages count from 1. With pages of 4096 bytes, 200 bytes at offset 8000 start 3904 bytes into
    // page 2; that page gives 192, and the next round takes 8 from page 3.
    const auto page = static_cast<std::uint32_t>(at / pageSize + 1);
    const std::uint64_t within = at % pageSize;
    const std::size_t part = std::min<std::uint64_t>(left, pageSize - within);
    if (const auto image = frames.latest.find(page); image != frames.latest.end()) {
      // A failure here is reported, not covered by the file's own copy of the page, which may be
      // older than the committed one.
      if (!ReadLog(Own(file)->log, bytes, part, image->second + within)) {
        return SQLITE_IOERR_READ;
      }
    } else if (const int rc = Base(file)->pMethods->xRead(Base(file), bytes, static_cast<int>(part),
                                                          static_cast<sqlite3_int64>(at));
               rc != SQLITE_OK) {
      return rc;
    }
    bytes += part;
    at += part;
    left -= part;
  }
  return SQLITE_OK;
}

int Write(sqlite3_file*, const void*, int, sqlite3_int64) {
  return SQLITE_READONLY;
}
int Truncate(sqlite3_file*, sqlite3_int64) {
  return SQLITE_READONLY;
}
int Sync(sqlite3_file* file, int flags) {
  return Base(file)->pMethods->xSync(Base(file), flags);
}
// Gives the same end as Read uses, not the length on disk, since committed pages may exist only in
// the log. The product needs 64 bits: 1048576 pages of 4096 bytes are 4294967296, one more than 32
// bits hold.
int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  if (const LogOverlay* overlay = Own(file)->overlay) {
    *size = static_cast<sqlite3_int64>(overlay->frames().pages) * overlay->frames().pageSize;
    return SQLITE_OK;
  }
  return Base(file)->pMethods->xFileSize(Base(file), size);
}
int Lock(sqlite3_file* file, int level) {
  return Base(file)->pMethods->xLock(Base(file), level);
}
int Unlock(sqlite3_file* file, int level) {
  return Base(file)->pMethods->xUnlock(Base(file), level);
}
int CheckReservedLock(sqlite3_file* file, int* result) {
  return Base(file)->pMethods->xCheckReservedLock(Base(file), result);
}
int FileControl(sqlite3_file* file, int op, void* argument) {
  return Base(file)->pMethods->xFileControl(Base(file), op, argument);
}
int SectorSize(sqlite3_file* file) {
  return Base(file)->pMethods->xSectorSize(Base(file));
}
int DeviceCharacteristics(sqlite3_file* file) {
  return Base(file)->pMethods->xDeviceCharacteristics(Base(file));
}

// Version 1 methods: no shared memory and no memory map, which an immutable reader never uses.
const sqlite3_io_methods kMethods = {
    1,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  File* own = Own(file);
  // SQLite calls xClose after a failed open if this is set, so it stays null until the base file
  // is open.
  own->own.pMethods = nullptr;
  own->base = reinterpret_cast<sqlite3_file*>(own + 1);
  own->overlay = nullptr;
  own->log = -1;
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr) {
    if (const char* id = sqlite3_uri_parameter(name, kParameter); id != nullptr) {
      std::lock_guard lock(RegistryLock());
      // Text that is not a number parses as 0, which is never found because the numbers start at
      // 1.
      const auto found = Registry().find(std::strtoull(id, nullptr, 10));
      own->overlay = found == Registry().end() ? nullptr : found->second;
      // Refused rather than opened without the log, which would show the database without its last
      // commits.
      if (own->overlay == nullptr) {
        return SQLITE_CANTOPEN;
      }
    }
  }
  if (own->overlay != nullptr) {
    own->log = ::open(own->overlay->logPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (own->log < 0) {
      return SQLITE_CANTOPEN;
    }
  }
  sqlite3_vfs* base = BaseOf(vfs);
  const int rc = base->xOpen(base, name, own->base, flags, outFlags);
  // From here Close releases both files. On failure SQLite will not call it, so the log's
  // descriptor is closed below.
  if (rc == SQLITE_OK && own->base->pMethods != nullptr) {
    own->own.pMethods = &kMethods;
  } else if (own->log >= 0) {
    ::close(own->log);
    own->log = -1;
  }
  return rc;
}

// This and the calls below pass the base VFS as the first argument, not the wrapper, because the
// base's methods expect their own structure.
int Delete(sqlite3_vfs* vfs, const char* name, int syncDirectory) {
  return BaseOf(vfs)->xDelete(BaseOf(vfs), name, syncDirectory);
}
int Access(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  return BaseOf(vfs)->xAccess(BaseOf(vfs), name, flags, result);
}
int FullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return BaseOf(vfs)->xFullPathname(BaseOf(vfs), name, size, out);
}
int Randomness(sqlite3_vfs* vfs, int size, char* out) {
  return BaseOf(vfs)->xRandomness(BaseOf(vfs), size, out);
}
int Sleep(sqlite3_vfs* vfs, int microseconds) {
  return BaseOf(vfs)->xSleep(BaseOf(vfs), microseconds);
}
int CurrentTime(sqlite3_vfs* vfs, double* now) {
  return BaseOf(vfs)->xCurrentTime(BaseOf(vfs), now);
}
int GetLastError(sqlite3_vfs* vfs, int size, char* message) {
  return BaseOf(vfs)->xGetLastError(BaseOf(vfs), size, message);
}

}  // namespace

LogOverlay::LogOverlay(std::string logPath, LogFrames frames)
    : logPath_(std::move(logPath)), frames_(std::move(frames)) {
  // Numbers are not reused within the process, so a URI kept from a destroyed overlay cannot reach
  // a later one.
  static std::atomic<std::uint64_t> next{1};
  id_ = next++;
  std::lock_guard lock(RegistryLock());
  Registry()[id_] = this;
}

// From now on an open with this number fails with SQLITE_CANTOPEN.
LogOverlay::~LogOverlay() {
  std::lock_guard lock(RegistryLock());
  Registry().erase(id_);
}

std::string LogOverlay::UriParameters() const {
  return std::string(kParameter) + "=" + std::to_string(id_);
}

const char* LogOverlay::Vfs(const std::string& baseVfs) {
  static std::mutex mutex;
  static std::map<std::string, Wrapper*> wrappers;
  std::lock_guard lock(mutex);
  // A reference into the map: a new entry starts null and is filled in below, so a base VFS that
  // was not found is looked up again at the next call.
  Wrapper*& wrapper = wrappers[baseVfs];
  if (wrapper == nullptr) {
    sqlite3_vfs* base = sqlite3_vfs_find(baseVfs.empty() ? nullptr : baseVfs.c_str());
    if (base == nullptr) {
      return nullptr;
    }
    // Never freed: SQLite holds on to it until the process ends.
    wrapper = new Wrapper{.base = base, .name = "forecast-earlier-log-" + std::string(base->zName)};
    sqlite3_vfs& vfs = wrapper->vfs;
    vfs.iVersion = 1;
    // SQLite allocates this many bytes for each file; Open places the base's structure in the part
    // after File.
    vfs.szOsFile = static_cast<int>(sizeof(File)) + base->szOsFile;
    vfs.mxPathname = base->mxPathname;
    vfs.zName = wrapper->name.c_str();
    vfs.pAppData = wrapper;
    vfs.xOpen = Open;
    vfs.xDelete = Delete;
    vfs.xAccess = Access;
    vfs.xFullPathname = FullPathname;
    vfs.xRandomness = Randomness;
    vfs.xSleep = Sleep;
    vfs.xCurrentTime = CurrentTime;
    vfs.xGetLastError = GetLastError;
    // The 0 keeps the process's default VFS as it is; a connection gets this one by asking for its
    // name.
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) {
      return nullptr;
    }
  }
  return wrapper->vfs.zName;
}

}  // namespace recordmanager::sqlite
