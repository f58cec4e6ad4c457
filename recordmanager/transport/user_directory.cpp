#include "recordmanager/transport/user_directory.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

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

constexpr std::size_t kTokenDigits = 16;

// The token kept in `path` ("" when there is none yet); false when the file is there but is not a
// file of the user's own holding one.
bool ReadToken(const std::string& path, uid_t uid, std::string& token) {
  token.clear();
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return errno == ENOENT;
  }
  if (!S_ISREG(info.st_mode) || info.st_uid != uid) {
    return false;
  }
  std::ifstream in(path);
  std::getline(in, token);
  const bool valid = token.size() == kTokenDigits &&
                     token.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!valid) {
    token.clear();
  }
  return true;
}

std::string NewToken() {
  std::random_device random;
  std::string token;
  constexpr char kDigits[] = "0123456789abcdef";
  while (token.size() < kTokenDigits) {
    token += kDigits[random() % 16];
  }
  return token;
}

// Puts `token` in `path`: in place of the token there (`replace`), else only where there is
// none. False when it cannot be written.
bool WriteToken(const std::string& path, const std::string& token, bool replace) {
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    return false;
  }
  const std::string line = token + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  bool placed = false;
  if (written) {
    placed = replace ? ::rename(temporary.c_str(), path.c_str()) == 0
                     : ::link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST;
  }
  ::unlink(temporary.c_str());
  return placed;
}

// Whether another user has the name `path` (a directory of theirs, or anything not a directory).
bool TakenByAnother(const std::string& path, uid_t uid) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && (!S_ISDIR(info.st_mode) || info.st_uid != uid);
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
  return FallbackDirectory(uid, lookup("HOME"));
}

std::string FallbackDirectory(uid_t uid, const char* home) {
  std::string plain = "/tmp/record-manager-" + std::to_string(uid);
  if (home == nullptr || *home != '/') {
    return plain;
  }
  const std::string tokenFile = std::string(home) + "/" + std::string(kTokenFileName);
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string token;
    if (!ReadToken(tokenFile, uid, token)) {
      return plain;
    }
    if (!token.empty() && !TakenByAnother(plain + "-" + token, uid)) {
      return plain + "-" + token;
    }
    // None yet (the first time, kept from then on), or its place taken: a new one. Of two
    // programs that draw one at once, the first to put its token in place wins.
    if (!WriteToken(tokenFile, NewToken(), !token.empty())) {
      return plain;
    }
  }
  return plain;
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
