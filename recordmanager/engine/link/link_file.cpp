#include "recordmanager/engine/link/link_file.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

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

// Reads at most kLongestLink bytes of `path` into `text`; the outcome of the failed call if one
// fails.
Outcome ReadStart(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return SystemFailure(errno, "cannot open " + path);
  }
  text.resize(kLongestLink);
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return SystemFailure(error, "cannot read " + path);
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return {};
}

}  // namespace

bool IsLinkFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return false;
  }
  char start[kLinkMark.size()];
  const ssize_t n = ::pread(fd, start, sizeof(start), 0);
  ::close(fd);
  return n == static_cast<ssize_t>(sizeof(start)) &&
         std::string_view(start, sizeof(start)) == kLinkMark;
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
  if (Outcome read = ReadStart(path, text); !read.ok()) {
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
