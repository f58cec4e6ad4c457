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

std::string Absolute(const std::string& path, const std::string& workingDirectory) {
  if (path.front() == '/' || workingDirectory.empty()) {
    return path;
  }
  return (std::filesystem::path(workingDirectory) / path).lexically_normal().string();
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
  const bool known = ::getcwd(workingDirectory, sizeof workingDirectory) != nullptr;
  return UserDirectoryPath([](const char* name) { return std::getenv(name); }, ::getuid(),
                           known ? workingDirectory : "");
}

DirectoryCheck CheckUserDirectory(const std::string& path, uid_t uid, bool create) {
  const sockaddr_un address{};
  if (path.size() + 1 + kSocketName.size() >= sizeof(address.sun_path)) {
    return DirectoryCheck::kTooLong;
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) {
      return DirectoryCheck::kSystemError;
    }
    if (!create) {
      return DirectoryCheck::kMissing;
    }
    // mkdir applies the umask, which can only take bits away; the mode check below catches a
    // directory someone else made in the meantime.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return errno == ENOENT ? DirectoryCheck::kParentMissing : DirectoryCheck::kSystemError;
    }
    if (::lstat(path.c_str(), &info) != 0) {
      return DirectoryCheck::kSystemError;
    }
  }
  if (!S_ISDIR(info.st_mode)) {
    return DirectoryCheck::kNotADirectory;
  }
  if (info.st_uid != uid) {
    return DirectoryCheck::kWrongOwner;
  }
  if ((info.st_mode & 07777) != 0700) {
    return DirectoryCheck::kWrongMode;
  }
  return DirectoryCheck::kUsable;
}

std::string DescribeDirectoryCheck(DirectoryCheck check, const std::string& path) {
  switch (check) {
    case DirectoryCheck::kUsable:
      return path + " is usable";
    case DirectoryCheck::kMissing:
      return path + " does not exist";
    case DirectoryCheck::kNotADirectory:
      return path + " is not a directory (a symbolic link is refused too)";
    case DirectoryCheck::kWrongOwner:
      return path + " belongs to another user";
    case DirectoryCheck::kWrongMode:
      return path + " must have mode 0700 (access for its owner only)";
    case DirectoryCheck::kTooLong:
      return path + " is too long for a socket path";
    case DirectoryCheck::kParentMissing: {
      std::string parent = path;
      while (parent.size() > 1 && parent.back() == '/') {
        parent.pop_back();
      }
      parent = std::filesystem::path(parent).parent_path().string();
      return path + " cannot be made: its parent directory " + parent + " does not exist";
    }
    case DirectoryCheck::kSystemError:
      break;
  }
  return path + " cannot be used";
}

}  // namespace recordmanager
