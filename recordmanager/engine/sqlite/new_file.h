// How a forecast file is changed: never where it is read. The one writer of a file (under its
// lock) builds a whole new file beside it under a temporary name that no reader opens, syncs it,
// renames it over the file's name and syncs the directory, the way package managers and editors
// install a file. A reader then holds the old file or opens the new one, never a part of either,
// and nothing is left beside a file for a later open to judge.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <string>

#include "recordmanager/contract/outcome.h"

namespace recordmanager::sqlite {

// One writer at a time for a data file, across processes and the hosts of a shared file system:
// an flock on a lock file beside it (NAME.lock), which no rename of the data file can take away.
// The lock file is removed when the lock is let go, and a lock is taken only on the file the name
// still names once it is held, so that a removal never lets two writers in. Until then, a killed
// writer's lock file is left behind; the kernel has let its lock go, and the next writer takes it.
class WriterLock {
 public:
  WriterLock() = default;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  ~WriterLock();

  // Takes the lock of the data file `real` (its links followed), waiting up to `wait` for
  // another writer: kStatusFileLocked after that, the system's error when the lock file cannot
  // be made (a directory the user may not write, a full disk).
  Outcome Take(const std::string& real, std::chrono::milliseconds wait);

 private:
  std::string path_;
  int fd_ = -1;
};

// The new file a writer builds, beside the data file `real` (NAME.new-XXXXXX): made empty, with
// the mode, owner and group of the file it replaces (`like`; an owner or group the user may not
// give a file stays the user's own). Removed at the end unless it was installed.
class NewFile {
 public:
  NewFile() = default;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Removes what killed writers of `real` left (only its writer, holding its lock, builds files
  // of these names), then makes the new file with `mode` and, when `like` is set, its mode, owner
  // and group.
  Outcome Make(const std::string& real, mode_t mode, const struct stat* like);

  const std::string& path() const { return path_; }

  // Renames the new file over `real` (`replace`; else only where nothing has the name, else
  // kStatusFileExists) and syncs the directory.
  Outcome Install(const std::string& real, bool replace);

 private:
  std::string path_;
};

// The temporary names a writer of `real` uses: whether `name` (a directory entry beside it) is
// one of them.
bool IsNewFileName(const std::string& real, const std::string& name);

// The directory that holds `path`.
std::string DirectoryOf(const std::string& path);

// Why nothing can be written beside `path`: kStatusPermissionDenied on a read-only file system or
// in a directory the user cannot write, kStatusDiskFull when its file system has no room or no
// inodes left; kStatusSuccess when none of these is so.
Status PlaceStatus(const std::string& path);

}  // namespace recordmanager::sqlite
