#include "recordmanager/butil/text_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <utility>

#include "recordmanager/butil/butil_commands.h"
#include "recordmanager/contract/status.h"

namespace recordmanager::butil {

namespace {

// The file `path` names once its symbolic links are followed, whether it exists or not (a link
// that names nothing yet leads to where the file would be made); a failure says the system's
// error that kept it from being found. The links of /proc (/dev/stdout, /dev/fd/1) name open
// descriptors, not places: `throughProc` tells whether the way went through one.
Outcome FollowLinks(const std::string& path, std::string& followed, bool& throughProc) {
  constexpr int kMostLinks = 40;  // as the system follows them
  followed = path;
  throughProc = false;
  struct stat proc {};
  const bool procMounted = ::lstat("/proc", &proc) == 0;
  for (int links = 0; links < kMostLinks; ++links) {
    struct stat info {};
    if (::lstat(followed.c_str(), &info) != 0) {
      return errno == ENOENT ? Outcome{} : SystemFailure(errno);
    }
    if (!S_ISLNK(info.st_mode)) {
      return {};
    }
    throughProc |= procMounted && info.st_dev == proc.st_dev;
    std::string target(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 256, '\0');
    const ssize_t length = ::readlink(followed.c_str(), target.data(), target.size());
    if (length < 0) {
      return SystemFailure(errno);
    }
    target.resize(static_cast<std::size_t>(length));
    // A relative link is relative to the directory that holds it.
    const std::size_t slash = followed.rfind('/');
    if (!target.empty() && target.front() != '/' && slash != std::string::npos) {
      target = followed.substr(0, slash + 1) + target;
    }
    followed = target;
  }
  return SystemFailure(ELOOP);
}

}  // namespace

TextTarget::~TextTarget() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
  }
}

Outcome TextTarget::Open(const std::string& path) {
  path_ = path;
  // The system follows every link, those of /proc (/dev/stdout) too, for what is not a file.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) {
      return SystemFailure(errno);
    }
    bool throughProc = false;
    Outcome followed = FollowLinks(path, path_, throughProc);
    return followed.ok() ? MakeTemporary(0666) : followed;
  }
  if (S_ISDIR(info.st_mode)) {
    return SystemFailure(EISDIR);
  }
  if (!S_ISREG(info.st_mode)) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    return SystemFailure(fd_ < 0 ? errno : 0);
  }
  // The temporary file goes beside the file itself, so the links are followed here. A file
  // reached through a descriptor, as redirection writes it, and one that the links do not lead
  // to after all, are written in place.
  struct stat followed {};
  bool throughProc = false;
  if (info.st_nlink > 1 || !FollowLinks(path, path_, throughProc).ok() || throughProc ||
      ::stat(path_.c_str(), &followed) != 0 || followed.st_dev != info.st_dev ||
      followed.st_ino != info.st_ino) {
    path_ = path;
    return OpenInPlace();
  }
  if (Outcome made = MakeTemporary(0600); !made.ok()) {
    // A file one may write in a directory one may not: redirection writes it in place.
    return made.systemError == EACCES ? OpenInPlace() : made;
  }
  struct stat made {};
  if (::fstat(fd_, &made) != 0) {
    return SystemFailure(errno);
  }
  if ((made.st_uid != info.st_uid || made.st_gid != info.st_gid) &&
      ::fchown(fd_, info.st_uid, info.st_gid) != 0) {
    // Only root gives a file to another owner; in place, the file keeps its own.
    Discard();
    return OpenInPlace();
  }
  return SystemFailure(::fchmod(fd_, info.st_mode & 07777) == 0 ? 0 : errno);
}

Outcome TextTarget::Commit() {
  int error = 0;
  if (synced_ && ::fsync(fd_) != 0) {
    error = errno;
  }
  if (::close(std::exchange(fd_, -1)) != 0 && error == 0) {
    error = errno;
  }
  if (error != 0 || temporary_.empty()) {
    return SystemFailure(error);
  }
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    return SystemFailure(errno);
  }
  temporary_.clear();
  const int directory = ::open(DirectoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    return SystemFailure(errno);
  }
  if (::fsync(directory) != 0 && errno != EINVAL) {
    error = errno;
  }
  ::close(directory);
  return SystemFailure(error);
}

Outcome TextTarget::OpenInPlace() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
  synced_ = true;
  return SystemFailure(fd_ < 0 ? errno : 0);
}

Outcome TextTarget::MakeTemporary(mode_t mode) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device seed;
  std::minstd_rand pick(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = path_ + ".";
    for (int i = 0; i < 6; ++i) {
      name += kLetters[pick() % (sizeof kLetters - 1)];
    }
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd_ >= 0) {
      temporary_ = std::move(name);
      synced_ = true;
      return {};
    }
    if (errno != EEXIST) {
      return SystemFailure(errno);
    }
  }
  return SystemFailure(EEXIST);
}

void TextTarget::Discard() {
  ::close(std::exchange(fd_, -1));
  ::unlink(temporary_.c_str());
  temporary_.clear();
}

}  // namespace recordmanager::butil
