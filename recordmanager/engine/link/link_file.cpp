#include "recordmanager/engine/link/link_file.h"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "recordmanager/contract/status.h"

namespace recordmanager::link {

namespace {

constexpr std::string_view kConninfoKey = "conninfo=";
constexpr std::string_view kSetKey = "set=";

bool Printable(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) {
      return false;
    }
  }
  return true;
}

// Reads at most `size` bytes from the start of `path` into `text`. The read goes through SQLite's
// own file layer, not a descriptor of ours: closing any descriptor of a file drops every POSIX
// lock the process holds on it, and a data file that is no link is an SQLite file that this
// process's connections may hold locked. SQLite's layer keeps such a descriptor open until its
// file's last lock goes.
Outcome ReadStart(const std::string& path, std::size_t size, std::string& text) {
  text.clear();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return SystemFailure(errno, "cannot open " + path);
  }
  // Opening a pipe would wait for a writer; a directory or a device is no link.
  if (!S_ISREG(info.st_mode)) {
    return Failed(kStatusNotForecastFile, path + " is not a regular file");
  }
  if (sqlite3_initialize() != SQLITE_OK) {
    return Failed(kStatusInternalError, "cannot read " + path);
  }
  // SQLite's layer opens no symbolic link: it is given the file that the path names.
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                         &std::free);
  if (!real) {
    return SystemFailure(errno, "cannot open " + path);
  }
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr) {
    return Failed(kStatusInternalError, "cannot read " + path);
  }
  std::vector<std::max_align_t> storage(
      (static_cast<std::size_t>(vfs->szOsFile) + sizeof(std::max_align_t) - 1) /
      sizeof(std::max_align_t));
  auto* file = reinterpret_cast<sqlite3_file*>(storage.data());
  errno = 0;
  int flags = 0;
  if (vfs->xOpen(vfs, real.get(), file, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, &flags) !=
      SQLITE_OK) {
    const int error = errno != 0 ? errno : EACCES;
    if (file->pMethods != nullptr) {
      file->pMethods->xClose(file);
    }
    return SystemFailure(error, "cannot open " + path);
  }
  sqlite3_int64 fileSize = 0;
  int rc = file->pMethods->xFileSize(file, &fileSize);
  if (rc == SQLITE_OK) {
    text.resize(std::min(size, static_cast<std::size_t>(std::max<sqlite3_int64>(fileSize, 0))));
    if (!text.empty()) {
      rc = file->pMethods->xRead(file, text.data(), static_cast<int>(text.size()), 0);
    }
  }
  file->pMethods->xClose(file);
  if (rc == SQLITE_IOERR_SHORT_READ) {
    // Cut short meanwhile: the bytes past its end read as zeros, which no link holds.
    return {};
  }
  if (rc != SQLITE_OK) {
    text.clear();
    return SystemFailure(EIO, "cannot read " + path);
  }
  return {};
}

}  // namespace

bool IsLinkFile(const std::string& path) {
  std::string start;
  return ReadStart(path, kLinkMark.size(), start).ok() && start == kLinkMark;
}

std::string LinkText(const Link& link) {
  std::string text(kLinkMark);
  text.append(kConninfoKey).append(link.conninfo).append("\n");
  text.append(kSetKey).append(link.set).append("\n");
  return text;
}

std::string LinkProblem(const Link& link) {
  if (!Printable(link.conninfo)) {
    return "the connection string holds a character that is not printable ASCII";
  }
  char* error = nullptr;
  const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
      PQconninfoParse(link.conninfo.c_str(), &error), &PQconninfoFree);
  if (!options) {
    // libpq's message may quote the text it could not read, which may be a password.
    PQfreemem(error);
    return "the connection string is not one libpq reads (keyword=value pairs, a postgresql:// "
           "address or service=NAME)";
  }
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, "password") == 0 && option->val != nullptr &&
        option->val[0] != '\0') {
      return "the connection string holds a password; keep it in the password file "
             "(~/.pgpass or PGPASSFILE) or PGPASSWORD instead";
    }
  }
  if (link.set.empty() || link.set.size() > kLongestSetName || !Printable(link.set)) {
    return "the set's name must be 1 to " + std::to_string(kLongestSetName) +
           " printable ASCII characters";
  }
  return {};
}

Outcome ReadLink(const std::string& path, Link& link) {
  std::string text;
  if (Outcome read = ReadStart(path, kLongestLink, text); !read.ok()) {
    return read;
  }
  if (!text.starts_with(kLinkMark)) {
    return Failed(kStatusNotForecastFile, path + " is not a link to a database server");
  }
  if (text.size() >= kLongestLink) {
    return Failed(kStatusNotForecastFile, path + " is too long for a link");
  }
  Link read;
  bool hasConninfo = false;
  bool hasSet = false;
  std::string_view rest = std::string_view(text).substr(kLinkMark.size());
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      return Failed(kStatusNotForecastFile, "the link " + path + " ends in the middle of a line");
    }
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (line.starts_with(kConninfoKey) && !hasConninfo) {
      read.conninfo = line.substr(kConninfoKey.size());
      hasConninfo = true;
    } else if (line.starts_with(kSetKey) && !hasSet) {
      read.set = line.substr(kSetKey.size());
      hasSet = true;
    } else if (!line.empty()) {
      return Failed(kStatusNotForecastFile, "the link " + path + " has a line it should not have");
    }
  }
  if (!hasConninfo || !hasSet) {
    return Failed(kStatusNotForecastFile,
                  "the link " + path + " lacks its " + (hasConninfo ? "set" : "connection string"));
  }
  if (const std::string problem = LinkProblem(read); !problem.empty()) {
    return Failed(kStatusNotForecastFile, "the link " + path + " cannot be used: " + problem);
  }
  link = std::move(read);
  return {};
}

std::string DefaultSetName(const std::string& dataFile) {
  std::string name = dataFile;
  while (name.size() > 1 && name.back() == '/') {
    name.pop_back();
  }
  if (const std::size_t slash = name.rfind('/'); slash != std::string::npos) {
    name.erase(0, slash + 1);
  }
  return name;
}

}  // namespace recordmanager::link
