// What Butil's messages say of failures, counts, bytes and files, for every command.
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "recordmanager/butil/butil_commands.h"
#include "recordmanager/contract/status.h"
#include "viewer/layout/record_layout.h"

namespace recordmanager::butil {

namespace {

// Gives the soft limit, the one the kernel enforces. False means either that the limit cannot be
// read or that none is set; `bytes` is then left alone, and callers name no limit.
bool SoftLimit(int resource, rlim_t& bytes) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return false;
  }
  bytes = limit.rlim_cur;
  return true;
}

// A limit's size as a message gives it: in KiB, as `ulimit` takes it, when it is a whole number
// of them. Takes no memory, for the message of a command that ran out of it.
void LimitSize(rlim_t bytes, char (&text)[32]) {
  // 268435456 bytes are shown as "262144 KiB", while 1000 bytes, not a multiple of 1024, stay
  // "1000 bytes".
  const auto number = static_cast<unsigned long long>(bytes % 1024 == 0 ? bytes / 1024 : bytes);
  std::snprintf(text, sizeof text, "%llu %s", number, bytes % 1024 == 0 ? "KiB" : "bytes");
}

}  // namespace

std::string Reason(int error) {
  if (error == ENOSPC) {
    return "disk full (no space or no inodes left on the device)";
  }
  std::string reason = std::strerror(error);
  rlim_t limit = 0;
  // EFBIG can also come from the file system's own maximum, so the limit is named only when one is
  // set.
  if (error == EFBIG && SoftLimit(RLIMIT_FSIZE, limit)) {
    char size[32];
    LimitSize(limit, size);
    reason += std::string(": the file-size limit is ") + size + " (ulimit -f)";
  }
  return reason;
}

// Builds its text in arrays on the stack, since a std::string might need the very memory that has
// run out. The address-space limit is looked at first, and the data-size limit only when the first
// is not set.
void ReportOutOfMemory(std::ostream& err) {
  rlim_t limit = 0;
  char size[32];
  char message[128] = "Butil: out of memory\n";
  if (SoftLimit(RLIMIT_AS, limit)) {
    LimitSize(limit, size);
    std::snprintf(message, sizeof message,
                  "Butil: out of memory: the address-space limit is %s (ulimit -v)\n", size);
  } else if (SoftLimit(RLIMIT_DATA, limit)) {
    LimitSize(limit, size);
    std::snprintf(message, sizeof message,
                  "Butil: out of memory: the data-size limit is %s (ulimit -d)\n", size);
  }
  err << message;
}

// Only a count of 1 takes `one`; 0 takes `many`, as in "0 records".
std::string Plural(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

std::string Failure(Status status) {
  return std::string(StatusText(status)) + " (status " + std::to_string(status) + ")";
}

std::string OutcomeText(const Outcome& outcome) {
  return Failure(outcome.status) + (outcome.detail.empty() ? "" : ": " + outcome.detail);
}

std::string Printable(std::string_view bytes) {
  std::string text(bytes);
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    c = (byte >= 0x20 && byte < 0x7f) ? c : '?';
  }
  return text;
}

std::string KeyText(const Record& record) {
  return Printable(viewer::RecordText(record).substr(0, kKeyLength));
}

std::string TextFileName(const std::string& textFile, bool output) {
  if (textFile != kStandardStream) {
    return textFile;
  }
  return output ? "standard output" : "standard input";
}

// "data" gives ".", "/data" gives "/", and "a/b/data" gives "a/b".
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// -create) a place whose directory is missing. `verb` names the command's act ("create").
bool UsableDataFile(const std::string& dataFile, std::string_view verb, bool creating,
                    std::ostream& err) {
  const std::string prefix = "Butil: cannot " + std::string(verb) + " " + dataFile + ": ";
  struct stat info {};
  if (::stat(dataFile.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      err << prefix << "it is a directory\n";
      return false;
    }
    return true;
  }
  // errno is still that of the failed stat above. ENOENT and ENOTDIR alone can mean a bad
  // directory, which is looked at next.
  if (!creating || (errno != ENOENT && errno != ENOTDIR)) {
    return true;  // the storage engine's status says what is wrong
  }
  const std::string directory = DirectoryOf(dataFile);
  if (::stat(directory.c_str(), &info) != 0) {
    err << prefix << "directory " << directory
        << (errno == ENOENT ? " does not exist" : ": " + Reason(errno)) << "\n";
    return false;
  }
  // Reached for a path such as "f/data" where "f" is a regular file: the first stat fails with
  // ENOTDIR, the second finds "f".
  if (!S_ISDIR(info.st_mode)) {
    err << prefix << directory << " is not a directory\n";
    return false;
  }
  return true;
}

}  // namespace recordmanager::butil
