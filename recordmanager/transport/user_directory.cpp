/*
 * Picks the path of the per-user directory and judges whether it may be used. Choosing only reads
 * variables and joins strings, so a path proves nothing until CheckUserDirectory has accepted it.
 * That check goes through length, existence, kind, owner and mode, and stops at the first refusal.
 */
#include "recordmanager/transport/user_directory.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

namespace recordmanager {

namespace {

// `path` must not be empty, since front() needs a character. Dots are resolved on the text alone,
// without following links: "./a/../rm" against "/home/u" gives "/home/u/rm".
std::string Absolute(const std::string& path, const std::string& workingDirectory) {
  if (path.front() == '/' || workingDirectory.empty()) {
    return path;
  }
  return (std::filesystem::path(workingDirectory) / path).lexically_normal().string();
}

// The directory's parent as a message names it.
std::string ParentOf(std::string path) {
  // With its slash left on, "none/rm/" would give "none/rm" as its own parent; "/" alone is kept.
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return std::filesystem::path(path).parent_path().string();
}

// A directory that cannot be looked at or made is unusable, whatever the system's reason.
Outcome Unusable(const std::string& path, int error) {
  return {.status = kStatusIoError, .systemError = error, .detail = path + " cannot be used"};
}

}  // namespace

std::string UserDirectoryPath(const std::function<const char*(const char*)>& lookup, uid_t uid,
                              const std::string& workingDirectory) {
  const char* explicitDirectory = lookup("RECORD_MANAGER_DIR");
  if (explicitDirectory != nullptr && *explicitDirectory != '\0') {
    return Absolute(explicitDirectory, workingDirectory);
  }
  const char* runtime = lookup("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') {
    return Absolute(std::string(runtime) + "/record-manager", workingDirectory);
  }
  return "/tmp/record-manager-" + std::to_string(uid);
}

std::string UserDirectoryPath() {
  char workingDirectory[PATH_MAX];
  // When the current directory cannot be told, a relative value is returned as it stands.
  const bool known = ::getcwd(workingDirectory, sizeof workingDirectory) != nullptr;
  return UserDirectoryPath([](const char* name) { return std::getenv(name); }, ::getuid(),
                           known ? workingDirectory : "");
}

Outcome CheckUserDirectory(const std::string& path, uid_t uid, bool create) {
  const sockaddr_un address{};
  // The 1 is the slash, and >= keeps a byte for the terminating zero. With a sun_path of 108
  // bytes, 100 + 1 + 6 = 107 fits and a path of 101 is refused.
  if (path.size() + 1 + kSocketName.size() >= sizeof(address.sun_path)) {
    return Failed(kStatusInvalidFileName, path + " is too long for a socket path");
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) {
      return Unusable(path, errno);
    }
    if (!create) {
      return Failed(kStatusFileNotFound, path + " does not exist");
    }
    // mkdir applies the umask, which can only take bits away; the mode check below catches a
    // directory someone else made in the meantime.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      if (errno == ENOENT) {
        return Failed(kStatusFileNotFound, path + " cannot be made: its parent directory " +
                                               ParentOf(path) + " does not exist");
      }
      return Unusable(path, errno);
    }
    if (::lstat(path.c_str(), &info) != 0) {
      return Unusable(path, errno);
    }
  }
  if (!S_ISDIR(info.st_mode)) {
    return Failed(kStatusPermissionDenied,
                  path + " is not a directory (a symbolic link is refused too)");
  }
  if (info.st_uid != uid) {
    return Failed(kStatusPermissionDenied, path + " belongs to another user");
  }
  // The mask takes in the set-id and sticky bits, so 01700 is refused as 0750 is. A directory just
  // made under a umask that takes owner bits away fails here too.
  if ((info.st_mode & 07777) != 0700) {
    return Failed(kStatusPermissionDenied,
                  path + " must have mode 0700 (access for its owner only)");
  }
  return {};
}

}  // namespace recordmanager
