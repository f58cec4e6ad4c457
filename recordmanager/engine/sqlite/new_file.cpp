#include "recordmanager/engine/sqlite/new_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "recordmanager/contract/status.h"

namespace recordmanager::sqlite {

namespace {

constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kNewSuffix = ".new-";
constexpr std::size_t kRandomLetters = 6;
constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Outcome SyncDirectory(const std::string& path) {
  const int directory = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    return SystemFailure(errno);
  }
  int error = 0;
  if (::fsync(directory) != 0 && errno != EINVAL) {
    error = errno;
  }
  ::close(directory);
  return SystemFailure(error);
}

}  // namespace

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

Status PlaceStatus(const std::string& path) {
  const std::string directory = DirectoryOf(path);
  struct statvfs place {};
  if (::statvfs(directory.c_str(), &place) == 0) {
    if ((place.f_flag & ST_RDONLY) != 0 || ::access(directory.c_str(), W_OK) != 0) {
      return kStatusPermissionDenied;
    }
    if (place.f_bavail == 0 || (place.f_files != 0 && place.f_favail == 0)) {
      return kStatusDiskFull;
    }
  }
  return kStatusSuccess;
}

WriterLock::~WriterLock() {
  if (fd_ >= 0) {
    // Removed while still held: a writer waiting on it finds, once it has it, that the name
    // names another file or none, and takes the lock anew.
    ::unlink(path_.c_str());
    ::close(fd_);
  }
}

Outcome WriterLock::Take(const std::string& real, std::chrono::milliseconds wait) {
  path_ = real + std::string(kLockSuffix);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno == EACCES) {
      // Left by a killed writer of another user: an flock needs no more than reading it.
      fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) {
        return SystemFailure(EACCES);
      }
    }
    if (fd < 0) {
      return SystemFailure(errno);
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        const int error = errno;
        ::close(fd);
        return SystemFailure(error);
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::close(fd);
        return Failed(kStatusFileLocked);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::stat(path_.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      fd_ = fd;
      return {};
    }
    ::close(fd);  // the writer before let go of it by removing it: this one is nobody's
  }
}

bool IsNewFileName(const std::string& real, const std::string& name) {
  const std::string prefix = BaseName(real) + std::string(kNewSuffix);
  return name.size() == prefix.size() + kRandomLetters &&
         name.compare(0, prefix.size(), prefix) == 0 &&
         name.find_first_not_of(kLetters, prefix.size()) == std::string::npos;
}

NewFile::~NewFile() {
  if (!path_.empty()) {
    ::unlink(path_.c_str());
  }
}

Outcome NewFile::Make(const std::string& real, mode_t mode, const struct stat* like) {
  const std::string directory = DirectoryOf(real);
  if (DIR* entries = ::opendir(directory.c_str())) {
    while (const dirent* entry = ::readdir(entries)) {
      if (IsNewFileName(real, entry->d_name)) {
        ::unlinkat(::dirfd(entries), entry->d_name, 0);
      }
    }
    ::closedir(entries);
  }
  std::random_device seed;
  std::minstd_rand pick(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = real + std::string(kNewSuffix);
    for (std::size_t i = 0; i < kRandomLetters; ++i) {
      name += kLetters[pick() % (sizeof kLetters - 1)];
    }
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) {
      continue;
    }
    if (fd < 0) {
      return SystemFailure(errno);
    }
    path_ = std::move(name);
    int error = 0;
    if (like != nullptr) {
      // The owner first: a change of owner clears the set-id bits that the mode then gives back.
      // Only root gives a file to another user, and only a member to a group: otherwise the
      // new file stays the writer's.
      if (::fchown(fd, like->st_uid, like->st_gid) != 0 && errno == EPERM) {
        [[maybe_unused]] const int group = ::fchown(fd, static_cast<uid_t>(-1), like->st_gid);
      }
      if (::fchmod(fd, like->st_mode & 07777) != 0) {
        error = errno;
      }
    }
    if (::close(fd) != 0 && error == 0) {
      error = errno;
    }
    return SystemFailure(error);
  }
  return SystemFailure(EEXIST);
}

Outcome NewFile::Install(const std::string& real, bool replace) {
  if (replace) {
    if (std::rename(path_.c_str(), real.c_str()) != 0) {
      return SystemFailure(errno);
    }
  } else if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, real.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL) {
      return SystemFailure(errno);
    }
    // A file system without the flag: a new name that cannot be another file's.
    if (::link(path_.c_str(), real.c_str()) != 0) {
      return SystemFailure(errno);
    }
    ::unlink(path_.c_str());
  }
  path_.clear();
  return SyncDirectory(real);
}

}  // namespace recordmanager::sqlite
