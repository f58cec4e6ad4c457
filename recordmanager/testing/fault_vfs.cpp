#include "recordmanager/testing/fault_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <stdexcept>

namespace recordmanager::testing {

namespace {

constexpr const char* kName = "recordmanager-fault";

std::atomic<std::uint64_t> operations{0};
std::atomic<std::uint64_t> armed{0};
std::atomic<bool> fired{false};
std::atomic<Fault> armedFault{Fault::kIoError};

// The VFS that this one wraps, and this one.
sqlite3_vfs* real = nullptr;
sqlite3_vfs vfs{};

// A file of this VFS: the real file's structure follows it in the same allocation.
struct FaultFile {
  sqlite3_file base;
  sqlite3_file* file;  // the real file
};

sqlite3_file* Real(sqlite3_file* file) {
  return reinterpret_cast<FaultFile*>(file)->file;
}

// Counts one operation; the error it must fail with, or SQLITE_OK.
int Count(int ioError) {
  const std::uint64_t number = ++operations;
  if (number != armed.load()) {
    return SQLITE_OK;
  }
  fired = true;
  return armedFault.load() == Fault::kDiskFull ? SQLITE_FULL : ioError;
}

int Close(sqlite3_file* file) {
  return Real(file)->pMethods->xClose(Real(file));
}
int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  const int rc = Count(SQLITE_IOERR_READ);
  return rc != SQLITE_OK ? rc : Real(file)->pMethods->xRead(Real(file), buffer, amount, offset);
}
int Write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  const int rc = Count(SQLITE_IOERR_WRITE);
  return rc != SQLITE_OK ? rc : Real(file)->pMethods->xWrite(Real(file), buffer, amount, offset);
}
int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  const int rc = Count(SQLITE_IOERR_TRUNCATE);
  return rc != SQLITE_OK ? rc : Real(file)->pMethods->xTruncate(Real(file), size);
}
// A sync is counted but not made: no test loses power, and on a disk each one takes
// milliseconds, hundreds of times over in a test that fails every operation in turn.
int Sync(sqlite3_file*, int) {
  return Count(SQLITE_IOERR_FSYNC);
}
int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  return Real(file)->pMethods->xFileSize(Real(file), size);
}
int Lock(sqlite3_file* file, int level) {
  return Real(file)->pMethods->xLock(Real(file), level);
}
int Unlock(sqlite3_file* file, int level) {
  return Real(file)->pMethods->xUnlock(Real(file), level);
}
int CheckReservedLock(sqlite3_file* file, int* result) {
  return Real(file)->pMethods->xCheckReservedLock(Real(file), result);
}
int FileControl(sqlite3_file* file, int op, void* argument) {
  return Real(file)->pMethods->xFileControl(Real(file), op, argument);
}
int SectorSize(sqlite3_file* file) {
  return Real(file)->pMethods->xSectorSize(Real(file));
}
int DeviceCharacteristics(sqlite3_file* file) {
  return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}
int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** mapped) {
  return Real(file)->pMethods->xShmMap(Real(file), region, size, extend, mapped);
}
int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return Real(file)->pMethods->xShmLock(Real(file), offset, n, flags);
}
void ShmBarrier(sqlite3_file* file) {
  Real(file)->pMethods->xShmBarrier(Real(file));
}
int ShmUnmap(sqlite3_file* file, int deleteFlag) {
  return Real(file)->pMethods->xShmUnmap(Real(file), deleteFlag);
}
// A page read through the memory map is a read like any other.
int Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** page) {
  *page = nullptr;
  const int rc = Count(SQLITE_IOERR_READ);
  return rc != SQLITE_OK ? rc : Real(file)->pMethods->xFetch(Real(file), offset, amount, page);
}
int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return Real(file)->pMethods->xUnfetch(Real(file), offset, page);
}

const sqlite3_io_methods kMethods = {
    3,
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
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    Fetch,
    Unfetch,
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* wrapper = reinterpret_cast<FaultFile*>(file);
  wrapper->base.pMethods = nullptr;
  wrapper->file = reinterpret_cast<sqlite3_file*>(wrapper + 1);
  const int rc = real->xOpen(real, name, wrapper->file, flags, outFlags);
  if (rc == SQLITE_OK && wrapper->file->pMethods != nullptr) {
    if (wrapper->file->pMethods->iVersion < 3) {
      // Every method above assumes the real file has them all (SQLite's Unix VFS does).
      wrapper->file->pMethods->xClose(wrapper->file);
      return SQLITE_CANTOPEN;
    }
    wrapper->base.pMethods = &kMethods;
  }
  return rc;
}

int Delete(sqlite3_vfs*, const char* name, int syncDirectory) {
  return real->xDelete(real, name, syncDirectory);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* result) {
  return real->xAccess(real, name, flags, result);
}
int FullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return real->xFullPathname(real, name, size, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) {
  return real->xDlOpen(real, name);
}
void DlError(sqlite3_vfs*, int size, char* message) {
  real->xDlError(real, size, message);
}
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return real->xDlSym(real, handle, symbol);
}
void DlClose(sqlite3_vfs*, void* handle) {
  real->xDlClose(real, handle);
}
int Randomness(sqlite3_vfs*, int size, char* out) {
  return real->xRandomness(real, size, out);
}
int Sleep(sqlite3_vfs*, int microseconds) {
  return real->xSleep(real, microseconds);
}
int CurrentTime(sqlite3_vfs*, double* now) {
  return real->xCurrentTime(real, now);
}
int GetLastError(sqlite3_vfs*, int size, char* message) {
  return real->xGetLastError(real, size, message);
}
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* now) {
  return real->xCurrentTimeInt64(real, now);
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sqlite3_initialize() != SQLITE_OK || (real = sqlite3_vfs_find(nullptr)) == nullptr ||
        real->iVersion < 2) {
      throw std::runtime_error("no default SQLite VFS to wrap");
    }
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + real->szOsFile;
    vfs.mxPathname = real->mxPathname;
    vfs.zName = kName;
    vfs.xOpen = Open;
    vfs.xDelete = Delete;
    vfs.xAccess = Access;
    vfs.xFullPathname = FullPathname;
    vfs.xDlOpen = DlOpen;
    vfs.xDlError = DlError;
    vfs.xDlSym = DlSym;
    vfs.xDlClose = DlClose;
    vfs.xRandomness = Randomness;
    vfs.xSleep = Sleep;
    vfs.xCurrentTime = CurrentTime;
    vfs.xGetLastError = GetLastError;
    vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) {
      throw std::runtime_error("cannot register the fault VFS");
    }
  });
}

}  // namespace

const char* FaultVfs::Name() {
  Register();
  return kName;
}

void FaultVfs::Arm(std::uint64_t nth, Fault fault) {
  Register();
  armed = 0;
  fired = false;
  armedFault = fault;
  operations = 0;
  armed = nth;
}

void FaultVfs::Disarm() {
  armed = 0;
}

std::uint64_t FaultVfs::Operations() {
  return operations.load();
}

bool FaultVfs::Fired() {
  return fired.load();
}

}  // namespace recordmanager::testing
