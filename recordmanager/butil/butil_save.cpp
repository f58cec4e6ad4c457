// -save: every record in key order, one a line, written where the text goes the way the shell's
// redirection writes it, never over the data file itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "dossupport/fd_io.h"
#include "recordmanager/butil/butil_commands.h"
#include "recordmanager/contract/outcome.h"
#include "recordmanager/contract/status.h"
#include "viewer/layout/record_layout.h"

namespace recordmanager::butil {

namespace {

// Writes to a descriptor in large blocks, keeping the first failure.
class BlockWriter {
 public:
  explicit BlockWriter(int fd) : fd_(fd) { buffer_.reserve(kBlock); }
  void Put(std::string_view bytes) {
    buffer_.append(bytes);
    if (buffer_.size() >= kBlock) {
      Flush();
    }
  }
  // Writes what is held; the result so far.
  const dossupport::WriteResult& Flush() {
    if (result_.ok() && !buffer_.empty()) {
      result_ = dossupport::WriteAll(fd_, buffer_);
    }
    buffer_.clear();
    return result_;
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 16;
  int fd_;
  std::string buffer_;
  dossupport::WriteResult result_;
};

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

// Where -save's text goes, written the way shell redirection and `sort -o` write: what is not a
// regular file (a device, a FIFO, a terminal) as a stream; a symbolic link followed; a file of
// several names in place, so that every name sees the text; any other file through a temporary
// file beside it, with the old file's mode and owner, synced, then renamed over it and the
// directory synced, so that the old text or the new is there, never a part; a new file the same
// way, with mode 0666 less the umask. Until Commit, the temporary file is removed at the end.
class TextTarget {
 public:
  TextTarget() = default;
  TextTarget(const TextTarget&) = delete;
  TextTarget& operator=(const TextTarget&) = delete;
  ~TextTarget() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    if (!temporary_.empty()) {
      ::unlink(temporary_.c_str());
    }
  }

  // Opens the target of `path` for writing.
  Outcome Open(const std::string& path) {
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

  int fd() const { return fd_; }

  // Makes what was written the target's.
  Outcome Commit() {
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

 private:
  Outcome OpenInPlace() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
    synced_ = true;
    return SystemFailure(fd_ < 0 ? errno : 0);
  }

  // A new file beside the target, named after it, of `mode` less the umask.
  Outcome MakeTemporary(mode_t mode) {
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

  void Discard() {
    ::close(std::exchange(fd_, -1));
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }

  std::string path_;       // the file written, its links followed
  std::string temporary_;  // the file written in its place, until it is renamed over it
  int fd_ = -1;
  bool synced_ = false;  // a regular file, synced before it counts as written
};

// What the data file, or a file SQLite keeps beside it, is to a message when `target` (the
// status of a -save's text) is the same file; empty when it is none of them.
std::string DataFileAt(const struct stat& target, const std::string& dataFile) {
  const std::pair<std::string, std::string> kinds[] = {
      {"", "the data file " + dataFile + " itself"},
      {"-wal", "the data file's log " + dataFile + "-wal"},
      {"-shm", "the data file's shared memory " + dataFile + "-shm"},
  };
  for (const auto& [suffix, what] : kinds) {
    struct stat info {};
    if (::stat((dataFile + suffix).c_str(), &info) == 0 && info.st_dev == target.st_dev &&
        info.st_ino == target.st_ino) {
      return what;
    }
  }
  return {};
}

}  // namespace

int Save(const std::string& dataFile, const std::string& textFile, const ButilContext& context) {
  std::ostream& err = context.err;
  // The text would take the place of the records it is made from.
  struct stat written {};
  bool textIsOutput = textFile == kStandardStream;  // (/dev/stdout, say)
  if ((textFile == kStandardStream ? ::fstat(context.output, &written)
                                   : ::stat(textFile.c_str(), &written)) == 0) {
    if (const std::string is = DataFileAt(written, dataFile); !is.empty()) {
      return BadCommandLine("-save: TEXTFILE " +
                                (textFile == kStandardStream ? "standard output" : textFile) +
                                " is " + is,
                            err);
    }
    struct stat output {};
    textIsOutput |= ::fstat(context.output, &output) == 0 && output.st_dev == written.st_dev &&
                    output.st_ino == written.st_ino;
  }
  if (!UsableDataFile(dataFile, "open", false, err)) {
    return 1;
  }
  std::unique_ptr<StorageFile> file;
  Status status = context.engine.Open(dataFile, OpenMode::kReadOnlyUse, file);
  if (status != kStatusSuccess) {
    err << "Butil: cannot open " << dataFile << ": " << Failure(status) << "\n";
    return 1;
  }
  const bool toOutput = textFile == kStandardStream;
  const std::string textName = TextFileName(textFile, true);
  TextTarget target;
  if (!toOutput) {
    if (const Outcome opened = target.Open(textFile); !opened.ok()) {
      err << "Butil: cannot write " << textName << ": " << Reason(opened.systemError) << "\n";
      return 1;
    }
  }
  BlockWriter writer(toOutput ? context.output : target.fd());
  std::size_t count = 0;
  status = file->Scan([&](const Record& record) {
    writer.Put(viewer::RecordText(record));
    writer.Put("\n");
    ++count;
    return true;
  });
  int error = writer.Flush().error;
  if (!toOutput && error == 0 && status == kStatusSuccess) {
    error = target.Commit().systemError;
  }
  if (status != kStatusSuccess) {
    err << "Butil: cannot read " << dataFile << ": " << Failure(status) << "\n";
    return 1;
  }
  if (error != 0) {
    err << "Butil: cannot write " << textName << ": " << Reason(error) << "\n";
    return 1;
  }
  // Standard output holds the records themselves: nothing else may go there.
  if (!textIsOutput) {
    context.out << "Saved " << Plural(count, "record", "records") << " to " << textFile << "\n";
  }
  return 0;
}

}  // namespace recordmanager::butil
