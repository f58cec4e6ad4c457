/*
 * SQLite calls on a registered VFS land here, are put to the test's hooks and then handed to the
 * VFS that was the default at registration. The wrapper is found through `pAppData` for calls on
 * the VFS, and through `owner` in the file structure for calls on an open file. `Open` ties the
 * two together: it lays out the file structure and installs `kMethods`, so that later reads,
 * writes, syncs and locks come back through this code. A hook's refusal becomes the result SQLite
 * sees, and the real operation is then skipped, except for a close or a barrier.
 */
#include "recordmanager/testing/pass_through_vfs.h"

#include <sqlite3.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace recordmanager::testing {

namespace {

// One registered VFS: SQLite keeps a pointer to it as long as the process lives.
struct Wrapper {
  sqlite3_vfs vfs{};
  sqlite3_vfs* real = nullptr;  // the VFS it wraps
  // A copy of the caller's structure, but its `name` is still the caller's pointer, which SQLite
  // also holds as `zName`.
  PassThroughVfsOptions options;
};

// A file of a wrapper: the real file's structure follows it in the same allocation.
struct File {
  // Must stay the first member: SQLite knows the file by a pointer to `base`, and `Own` casts that
  // pointer back to the whole structure.
  sqlite3_file base;
  // Points just past this structure, into space that `szOsFile` made SQLite allocate; it needs no
  // freeing of its own.
  sqlite3_file* real;
  const Wrapper* owner;
  const char* path;  // SQLite keeps the name it opened the file with until the file is closed
};

File* Own(sqlite3_file* file) {
  return reinterpret_cast<File*>(file);
}
sqlite3_file* Real(sqlite3_file* file) {
  return Own(file)->real;
}
// Whether the test lets `call` go through: SQLITE_OK, or the code it fails with.
int Allow(const PassThroughVfsOptions& options, const FileCall& call) {
  int rc = options.before != nullptr ? options.before(call.operation) : SQLITE_OK;
  if (rc == SQLITE_OK && options.beforeCall != nullptr) {
    rc = options.beforeCall(call);
  }
  return rc;
}
// For operations described by their kind and path alone; offset, bytes and amount keep their
// defaults. `Write` and `Truncate` call `Allow` themselves because they have more to tell.
int Before(sqlite3_file* file, FileOperation operation) {
  return Allow(Own(file)->owner->options, {.operation = operation, .path = Own(file)->path});
}
const Wrapper& Of(sqlite3_vfs* vfs) {
  return *static_cast<const Wrapper*>(vfs->pAppData);
}
sqlite3_vfs* RealOf(sqlite3_vfs* vfs) {
  return Of(vfs).real;
}

// The hook's answer is dropped: SQLite treats the file as closed whatever xClose returns, so
// stopping here would leak the real file's descriptor and locks.
int Close(sqlite3_file* file) {
  Before(file, FileOperation::kClose);
  return Real(file)->pMethods->xClose(Real(file));
}
int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  const int rc = Before(file, FileOperation::kRead);
  return rc != SQLITE_OK ? rc : Real(file)->pMethods->xRead(Real(file), buffer, amount, offset);
}
int Write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  // `bytes` points to SQLite's own buffer, so a hook that wants the contents later has to copy
  // them during the call.
  const int rc = Allow(Own(file)->owner->options, {.operation = FileOperation::kWrite,
                                                   .path = Own(file)->path,
                                                   .offset = offset,
                                                   .bytes = buffer,
                                                   .amount = amount});
  return rc != SQLITE_OK ? rc : Real(file)->pMethods->xWrite(Real(file), buffer, amount, offset);
}
int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  const int rc =
      Allow(Own(file)->owner->options,
            {.operation = FileOperation::kTruncate, .path = Own(file)->path, .offset = size});
  return rc != SQLITE_OK ? rc : Real(file)->pMethods->xTruncate(Real(file), size);
}
int Sync(sqlite3_file* file, int flags) {
  const int rc = Before(file, FileOperation::kSync);
  // With `syncs` off, `rc` is SQLITE_OK here unless the hook refused, so SQLite believes the data
  // is durable. The hook has been called by then, which lets the power-loss VFS count syncs that
  // do not reach the disk.
  if (rc != SQLITE_OK || !Own(file)->owner->options.syncs) {
    return rc;
  }
  return Real(file)->pMethods->xSync(Real(file), flags);
}
int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  return Real(file)->pMethods->xFileSize(Real(file), size);
}
int Lock(sqlite3_file* file, int level) {
  const int rc = Before(file, FileOperation::kLock);
  return rc != SQLITE_OK ? rc : Real(file)->pMethods->xLock(Real(file), level);
}
int Unlock(sqlite3_file* file, int level) {
  const int rc = Before(file, FileOperation::kUnlock);
  return rc != SQLITE_OK ? rc : Real(file)->pMethods->xUnlock(Real(file), level);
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
  const int rc = Before(file, FileOperation::kShmMap);
  return rc != SQLITE_OK ? rc
                         : Real(file)->pMethods->xShmMap(Real(file), region, size, extend, mapped);
}
int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  const int rc = Before(file, FileOperation::kShmLock);
  return rc != SQLITE_OK ? rc : Real(file)->pMethods->xShmLock(Real(file), offset, n, flags);
}
void ShmBarrier(sqlite3_file* file) {
  // A barrier returns nothing to SQLite, so a refusal could not be reported; the hook can only
  // observe it.
  Before(file, FileOperation::kShmBarrier);
  Real(file)->pMethods->xShmBarrier(Real(file));
}
int ShmUnmap(sqlite3_file* file, int deleteFlag) {
  const int rc = Before(file, FileOperation::kShmUnmap);
  return rc != SQLITE_OK ? rc : Real(file)->pMethods->xShmUnmap(Real(file), deleteFlag);
}
int Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** page) {
  *page = nullptr;
  // The page is set to null beforehand, so a refusal leaves no stale pointer. Null together with
  // SQLITE_OK is also a valid answer of xFetch: SQLite then reads the page with xRead.
  const int rc = Before(file, FileOperation::kFetch);
  return rc != SQLITE_OK ? rc : Real(file)->pMethods->xFetch(Real(file), offset, amount, page);
}
int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return Real(file)->pMethods->xUnfetch(Real(file), offset, page);
}

// Filled by position, so the order must match `sqlite3_io_methods`. Version 3 promises SQLite the
// shared-memory methods (version 2) and the memory-map ones (version 3), which is why `Open` turns
// away a real file with fewer.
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

int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  const Wrapper& owner = Of(vfs);
  File* own = Own(file);
  // SQLite calls xClose after a failed open when `pMethods` is not null. Null until the real file
  // is open, it keeps `Close` from running on a file that has none.
  own->base.pMethods = nullptr;
  own->real = reinterpret_cast<sqlite3_file*>(own + 1);
  own->owner = &owner;
  own->path = name;
  // Asked before the real open, so a refused open neither creates nor touches a file.
  const int before = Allow(owner.options, {.operation = FileOperation::kOpen, .path = name});
  if (before != SQLITE_OK) {
    return before;
  }
  const int rc = owner.real->xOpen(owner.real, name, own->real, flags, outFlags);
  if (rc == SQLITE_OK && own->real->pMethods != nullptr) {
    if (own->real->pMethods->iVersion < 3) {
      // Every method above assumes the real file has them all (SQLite's Unix VFS does).
      own->real->pMethods->xClose(own->real);
      return SQLITE_CANTOPEN;
    }
    // From here on SQLite's calls on this file go through the hooks.
    own->base.pMethods = &kMethods;
  }
  return rc;
}

int Delete(sqlite3_vfs* vfs, const char* name, int syncDirectory) {
  const int rc = Allow(Of(vfs).options, {.operation = FileOperation::kDelete, .path = name});
  return rc != SQLITE_OK ? rc : RealOf(vfs)->xDelete(RealOf(vfs), name, syncDirectory);
}
// No hook is asked here, nor in the functions below: they change no file, and `FileOperation` has
// no kind for them.
int Access(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  return RealOf(vfs)->xAccess(RealOf(vfs), name, flags, result);
}
int FullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return RealOf(vfs)->xFullPathname(RealOf(vfs), name, size, out);
}
void* DlOpen(sqlite3_vfs* vfs, const char* name) {
  return RealOf(vfs)->xDlOpen(RealOf(vfs), name);
}
void DlError(sqlite3_vfs* vfs, int size, char* message) {
  RealOf(vfs)->xDlError(RealOf(vfs), size, message);
}
void (*DlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return RealOf(vfs)->xDlSym(RealOf(vfs), handle, symbol);
}
void DlClose(sqlite3_vfs* vfs, void* handle) {
  RealOf(vfs)->xDlClose(RealOf(vfs), handle);
}
int Randomness(sqlite3_vfs* vfs, int size, char* out) {
  return RealOf(vfs)->xRandomness(RealOf(vfs), size, out);
}
int Sleep(sqlite3_vfs* vfs, int microseconds) {
  return RealOf(vfs)->xSleep(RealOf(vfs), microseconds);
}
int CurrentTime(sqlite3_vfs* vfs, double* now) {
  return RealOf(vfs)->xCurrentTime(RealOf(vfs), now);
}
int GetLastError(sqlite3_vfs* vfs, int size, char* message) {
  return RealOf(vfs)->xGetLastError(RealOf(vfs), size, message);
}
// Exists only from version 2 of the VFS structure, hence the version check on the real VFS at
// registration.
int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* now) {
  return RealOf(vfs)->xCurrentTimeInt64(RealOf(vfs), now);
}

}  // namespace

void RegisterPassThroughVfs(const PassThroughVfsOptions& options) {
  static std::mutex mutex;
  // Held to the end, so that looking up the name and registering it are one step: two threads with
  // the same name cannot both register.
  const std::lock_guard<std::mutex> lock(mutex);
  if (sqlite3_initialize() != SQLITE_OK) {
    throw std::runtime_error("SQLite does not start");
  }
  // The first registration of a name wins; different hooks passed later under the same name are
  // ignored.
  if (sqlite3_vfs_find(options.name) != nullptr) {
    return;
  }
  // Null asks for the current default. If an earlier call registered a wrapper with `makeDefault`,
  // this one wraps that wrapper, and an operation passes through the hooks of both.
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  if (real == nullptr || real->iVersion < 2) {
    throw std::runtime_error("no default SQLite VFS to wrap");
  }
  // Never freed: SQLite holds on to it until the process ends.
  auto* wrapper = new Wrapper{.real = real, .options = options};
  sqlite3_vfs& vfs = wrapper->vfs;
  // Version 2 ends at xCurrentTimeInt64; the system-call methods of version 3 are not offered.
  vfs.iVersion = 2;
  // SQLite allocates this much for each file: if `File` takes 32 bytes and the real file 120, it
  // allocates 152, and the real one starts at byte 32.
  vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
  vfs.mxPathname = real->mxPathname;
  vfs.zName = options.name;
  vfs.pAppData = wrapper;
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
  // A refused VFS is not in SQLite's list, so this is the one case where the wrapper may be freed.
  if (sqlite3_vfs_register(&vfs, options.makeDefault ? 1 : 0) != SQLITE_OK) {
    delete wrapper;
    throw std::runtime_error(std::string("cannot register the VFS ") + options.name);
  }
}

}  // namespace recordmanager::testing
