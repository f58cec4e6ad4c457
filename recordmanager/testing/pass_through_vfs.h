// An SQLite VFS for tests that wraps the default VFS and lets a test see, stop or fail the
// operations on files: every file it opens (the database, its -wal, -journal and -shm,
// temporary files) wraps the real file, and a function of the test's is called before each
// operation that reads or changes a file or its locks, with the operation's kind (or, for a test
// that follows what the files hold, with the file's name and what a write writes where).
// Everything else (file sizes, file controls, paths, time, randomness) goes straight to the real
// VFS.
#pragma once

#include <cstdint>

namespace recordmanager::testing {

enum class FileOperation {
  kOpen,
  kDelete,
  kClose,
  kRead,
  kFetch,  // a page read through the memory map
  kWrite,
  kTruncate,
  kSync,
  kLock,
  kUnlock,
  kShmMap,
  kShmLock,
  kShmBarrier,
  kShmUnmap,
};

// An operation with what it is about, for a test that follows what the files hold.
struct FileCall {
  FileOperation operation;
  // The name of the file (as opened, for every operation on an open file; as deleted, for a
  // deletion); null for a temporary file that has none.
  const char* path = nullptr;
  std::int64_t offset = 0;      // a write: where it begins; a truncation: the size it cuts to
  const void* bytes = nullptr;  // a write: what it writes
  int amount = 0;               // a write: how many bytes
};

struct PassThroughVfsOptions {
  const char* name = nullptr;  // kept as it is: a string that lives as long as the process
  // Called (when set) before each operation: SQLITE_OK lets it go through, any other code fails
  // it with that code, but for a close and a barrier, which go through whatever it returns.
  int (*before)(FileOperation) = nullptr;
  // The same with what the operation is about, called (when set) once `before` has let it go.
  int (*beforeCall)(const FileCall&) = nullptr;
  // Whether a sync reaches the disk; when not, it succeeds (once `before` lets it) at once.
  bool syncs = true;
  // Whether the VFS becomes the default one, which connections that name none use.
  bool makeDefault = false;
};

// Registers the VFS over the one that is the default now; once per process for each name (a
// later call with a name already registered does nothing). Throws when there is no default VFS
// to wrap or SQLite refuses the new one.
void RegisterPassThroughVfs(const PassThroughVfsOptions& options);

}  // namespace recordmanager::testing
