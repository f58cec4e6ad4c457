#include "recordmanager/butil/butil.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <utility>

#include "dossupport/fd_io.h"
#include "dossupport/program_version.h"
#include "dossupport/text_utils.h"
#include "recordmanager/client/client.h"
#include "recordmanager/contract/status.h"
#include "recordmanager/transport/user_directory.h"
#include "viewer/forecast_record.h"

namespace recordmanager {

namespace {

// Every line within 79 columns.
constexpr std::string_view kUsage =
    "Usage: Butil COMMAND\n"
    "  -create DATAFILE          make an empty forecast file\n"
    "  -load TEXTFILE DATAFILE   add TEXTFILE's records (one 96-byte record a line)\n"
    "  -replace TEXTFILE DATAFILE\n"
    "                            make TEXTFILE's records the file's, in one step\n"
    "  -save DATAFILE TEXTFILE   write DATAFILE's records to TEXTFILE in key order\n"
    "  -stat DATAFILE            show the file's definition and record count\n"
    "  -check DATAFILE           check the file and every record for damage\n"
    "  -stop                     unload the record manager once nothing else uses it\n"
    "  -h, --help                show this text\n"
    "  --version                 show the version\n"
    "A TEXTFILE of - is standard input (-load, -replace) or standard output (-save).\n";

constexpr std::size_t kProgressThreshold = 100000;
constexpr std::string_view kStandardStream = "-";

// The numeric fields that the viewer reads, by the names a message gives them, with the span
// of values their encoding has (the date and the volume have none). The fields of the
// forecasts 4 to 6 are never read, so they are not checked.
struct NumericField {
  std::string_view name;
  viewer::RecordField field;
  std::int32_t lowest;
  std::int32_t highest;
  std::string_view meaning;  // of the span, for a message
};
// The span of a field that has none: every value.
constexpr struct {
  std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
  std::int32_t highest = std::numeric_limits<std::int32_t>::max();
} kNoSpan;
constexpr std::string_view kPercentSpan = " (-5000 to +4999 percent)";
constexpr std::string_view kChangeSpan = " (-50000 to +49999 thirty-seconds of a dollar)";
constexpr NumericField kNumericFields[] = {
    {"forecastDate", viewer::kForecastDateField, kNoSpan.lowest, kNoSpan.highest, ""},
    {"volumeHundreds", viewer::kVolumeHundredsField, kNoSpan.lowest, kNoSpan.highest, ""},
    {"percent1", viewer::kPercentFields[0], 0, 9999, kPercentSpan},
    {"percent2", viewer::kPercentFields[1], 0, 9999, kPercentSpan},
    {"percent3", viewer::kPercentFields[2], 0, 9999, kPercentSpan},
    {"change1", viewer::kChangeFields[0], 0, 99999, kChangeSpan},
    {"change2", viewer::kChangeFields[1], 0, 99999, kChangeSpan},
    {"change3", viewer::kChangeFields[2], 0, 99999, kChangeSpan},
    {"lastPrice", viewer::kLastPriceField, 0, 999999, ""},
    {"highPrice", viewer::kHighPriceField, 0, 999999, ""},
    {"lowPrice", viewer::kLowPriceField, 0, 999999, ""},
    {"prevClosePrice", viewer::kPrevClosePriceField, 0, 999999, ""},
};
// A field of digits alone is a number within its span: nine decimal digits are always within a
// 32-bit value, and a span that has one is that of every figure the field's width can hold.
static_assert(std::all_of(std::begin(kNumericFields), std::end(kNumericFields),
                          [](const NumericField& f) {
                            std::int32_t widest = 1;
                            for (std::size_t i = 0; i < f.field.width; ++i) {
                              widest *= 10;
                            }
                            const bool spanless =
                                f.lowest == kNoSpan.lowest && f.highest == kNoSpan.highest;
                            return f.field.width <= 9 &&
                                   f.field.offset + f.field.width <= kRecordLength &&
                                   (spanless || (f.lowest == 0 && f.highest == widest - 1));
                          }));

// The soft limit on `resource`, in bytes; false when there is none.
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
  const auto number = static_cast<unsigned long long>(bytes % 1024 == 0 ? bytes / 1024 : bytes);
  std::snprintf(text, sizeof text, "%llu %s", number, bytes % 1024 == 0 ? "KiB" : "bytes");
}

// The system's reason for a failure, from its errno. The one place here that turns one into text.
// A full device may have space left and no inode, and a file too large has met the file-size
// limit when there is one.
std::string Reason(int error) {
  if (error == ENOSPC) {
    return "disk full (no space or no inodes left on the device)";
  }
  std::string reason = std::strerror(error);
  rlim_t limit = 0;
  if (error == EFBIG && SoftLimit(RLIMIT_FSIZE, limit)) {
    char size[32];
    LimitSize(limit, size);
    reason += std::string(": the file-size limit is ") + size + " (ulimit -f)";
  }
  return reason;
}

// Says that the memory ran out, naming the limit that set how much there was; takes no memory.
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

std::string Plural(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

std::string Failure(Status status) {
  return std::string(StatusText(status)) + " (status " + std::to_string(status) + ")";
}

// Bytes as a message shows them: printable ASCII as it is, anything else as "?".
std::string Printable(std::string_view bytes) {
  std::string text(bytes);
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    c = (byte >= 0x20 && byte < 0x7f) ? c : '?';
  }
  return text;
}

std::string KeyText(const Record& record) {
  return Printable({reinterpret_cast<const char*>(record.data()), kKeyLength});
}

// How a TEXTFILE is named in messages.
std::string TextFileName(const std::string& textFile, bool output) {
  if (textFile != kStandardStream) {
    return textFile;
  }
  return output ? "standard output" : "standard input";
}

// A bad command line: says what is wrong, then how to use Butil.
int BadCommandLine(const std::string& problem, std::ostream& err) {
  err << "Butil: " << problem << "\n" << kUsage;
  return 2;
}

// The directory that holds `path`.
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Says why `dataFile` cannot be used before the storage engine tries: a directory, or (for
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
  if (!creating || (errno != ENOENT && errno != ENOTDIR)) {
    return true;  // the storage engine's status says what is wrong
  }
  const std::string directory = DirectoryOf(dataFile);
  if (::stat(directory.c_str(), &info) != 0) {
    err << prefix << "directory " << directory
        << (errno == ENOENT ? " does not exist" : ": " + Reason(errno)) << "\n";
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    err << prefix << directory << " is not a directory\n";
    return false;
  }
  return true;
}

int Create(const std::string& dataFile, const ButilContext& context) {
  if (!UsableDataFile(dataFile, "create", true, context.err)) {
    return 1;
  }
  const Status status = context.engine.Create(dataFile);
  if (status != kStatusSuccess) {
    context.err << "Butil: cannot create " << dataFile << ": " << Failure(status) << "\n";
    return 1;
  }
  return 0;
}

// A text file held in memory. A regular file is mapped: its pages are the system's file cache,
// so holding the text costs no copy and no memory of Butil's own; anything else (a pipe) is
// read into a buffer. Should a mapped file be cut short while it is in use, reading past its
// new end raises SIGBUS, which Butil's main turns into a failed command.
class TextFile {
 public:
  TextFile() = default;
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;
  ~TextFile() {
    if (mapped_ != nullptr) {
      ::munmap(mapped_, text_.size());
    }
  }

  // Reads the text of `path`, or of descriptor `fd` when `path` is "-" (left open). 0, or the
  // errno of the failure.
  int Read(const std::string& path, int fd) {
    const bool own = path != kStandardStream;
    if (own) {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        return errno;
      }
    }
    const int error = ReadFrom(fd);
    if (own) {
      ::close(fd);
    }
    return error;
  }

  std::string_view text() const { return text_; }

 private:
  int ReadFrom(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      return errno;
    }
    if (S_ISDIR(info.st_mode)) {
      return EISDIR;
    }
    // A regular file from its start: a standard input redirected from a file may have been
    // read in part already, and then only the rest is its text.
    const off_t at = S_ISREG(info.st_mode) ? ::lseek(fd, 0, SEEK_CUR) : -1;
    if (at == 0 && info.st_size > 0) {
      const auto size = static_cast<std::size_t>(info.st_size);
      void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (mapped != MAP_FAILED) {
        mapped_ = mapped;
        text_ = {static_cast<const char*>(mapped), size};
        return 0;
      }
    }
    // Anything else (a pipe, a terminal) is read into memory, in growing blocks.
    std::size_t size = 0;
    for (;;) {
      if (size == buffer_.size()) {
        buffer_.resize(std::max(buffer_.size() * 2, std::size_t{1} << 16));
      }
      const ssize_t n = ::read(fd, buffer_.data() + size, buffer_.size() - size);
      if (n > 0) {
        size += static_cast<std::size_t>(n);
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        return errno;
      }
    }
    text_ = {buffer_.data(), size};
    return 0;
  }

  void* mapped_ = nullptr;
  std::string buffer_;  // the text when it is not mapped
  std::string_view text_;
};

// One record in the sort: its key as two big-endian numbers, so that comparing the numbers
// compares the keys byte by byte, and the record's index (its line less one) below the key's
// last bytes. 16 bytes a record, sorted without reaching into the text.
struct SortEntry {
  std::uint64_t high;  // key bytes 0-7
  std::uint64_t low;   // key bytes 8-11, then the index

  std::uint32_t Index() const { return static_cast<std::uint32_t>(low); }
  bool SameKey(const SortEntry& other) const {
    return high == other.high && low >> 32 == other.low >> 32;
  }
  // The key's byte `i` (0 is the first).
  unsigned KeyByte(std::size_t i) const {
    return static_cast<unsigned>((i < 8 ? high >> (56 - 8 * i) : low >> (120 - 8 * i)) & 0xff);
  }
};
static_assert(kKeyLength == 12, "SortEntry holds a 12-byte key");

std::uint64_t BigEndian(const std::uint8_t* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    value = value << 8 | bytes[i];
  }
  return value;
}

// Sorts by key with a least-significant-digit radix sort, one key byte a pass, skipping the
// bytes that are the same in every key. Each pass is stable, so records of equal keys stay in
// the text's order.
void SortByKey(std::vector<SortEntry>& entries) {
  constexpr std::size_t kBuckets = 256;
  std::vector<std::array<std::size_t, kBuckets>> counts(kKeyLength);
  for (const SortEntry& entry : entries) {
    for (std::size_t i = 0; i < kKeyLength; ++i) {
      ++counts[i][entry.KeyByte(i)];
    }
  }
  std::vector<SortEntry> sorted(entries.size());
  for (std::size_t i = kKeyLength; i-- > 0;) {
    std::array<std::size_t, kBuckets>& next = counts[i];
    if (std::find(next.begin(), next.end(), entries.size()) != next.end()) {
      continue;
    }
    std::size_t start = 0;
    for (std::size_t& count : next) {
      start += std::exchange(count, start);
    }
    for (const SortEntry& entry : entries) {
      sorted[next[entry.KeyByte(i)]++] = entry;
    }
    entries.swap(sorted);
  }
}

// The indices of `records` in key order (records of one key in their text order). Every
// record whose key an earlier one has goes to `repeated` with its index and the first one's.
std::vector<std::uint32_t> KeyOrder(
    std::span<const Record* const> records,
    const std::function<void(std::uint32_t, std::uint32_t)>& repeated) {
  std::vector<SortEntry> entries(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::uint8_t* key = records[i]->data();
    entries[i] = {BigEndian(key, 8), BigEndian(key + 8, 4) << 32 | i};
  }
  SortByKey(entries);
  std::vector<std::uint32_t> order(entries.size());
  std::size_t first = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    order[i] = entries[i].Index();
    if (i > 0 && entries[i].SameKey(entries[first])) {
      repeated(entries[i].Index(), entries[first].Index());
    } else {
      first = i;
    }
  }
  return order;
}

// Names every line of `parsed` whose key `file` already holds, by going through the file's keys
// and the text's in step. The load has been refused, so this costs only a failed load.
Status FindKeysInFile(StorageFile& file, const RecordLines& parsed,
                      std::span<const std::uint32_t> order, const std::string& dataFile,
                      LineMessages& bad) {
  std::size_t next = 0;
  return file.Scan([&](const Record& held) {
    const auto key = [](const Record& record) {
      return std::string_view(reinterpret_cast<const char*>(record.data()), kKeyLength);
    };
    while (next < order.size() && key(*parsed.records[order[next]]) < key(held)) {
      ++next;
    }
    while (next < order.size() && key(*parsed.records[order[next]]) == key(held)) {
      bad.Add(parsed.lines[order[next]],
              [&] { return "duplicate key \"" + KeyText(held) + "\" already in " + dataFile; });
      ++next;
    }
    return next < order.size();
  });
}

// Names the lines of `messages` ("Butil: TEXT line N: ..."), then counts the rest: "N `more`".
void ReportLines(const LineMessages& messages, const std::string& textName,
                 std::string_view moreOne, std::string_view moreMany, std::ostream& err) {
  for (const std::string& message : messages.Shown()) {
    err << "Butil: " << textName << " " << message << "\n";
  }
  if (messages.count() > kShownLines) {
    err << "Butil: " << textName << ": "
        << Plural(messages.count() - kShownLines, moreOne, moreMany) << "\n";
  }
}

void ReportBadLines(const LineMessages& bad, const std::string& textName, std::ostream& err) {
  ReportLines(bad, textName, "more bad line", "more bad lines", err);
}

bool OnReadOnlyFileSystem(const std::string& path) {
  struct statvfs system {};
  return ::statvfs(path.c_str(), &system) == 0 && (system.f_flag & ST_RDONLY) != 0;
}

// Whether the user may write `path`; true when the system does not say no.
bool Writable(const std::string& path) {
  return ::access(path.c_str(), W_OK) == 0 || (errno != EACCES && errno != EPERM && errno != EROFS);
}

// Why the place of `dataFile` refuses a write: a read-only file system, or a file or a directory
// that the user may not write (SQLite keeps the file's log and shared memory beside it). Empty
// when none of them is why.
std::string WhyNotWritable(const std::string& dataFile) {
  if (OnReadOnlyFileSystem(dataFile)) {
    return dataFile + " is on a read-only file system";
  }
  const std::string directory = DirectoryOf(dataFile);
  const bool file = Writable(dataFile);
  const bool inDirectory = Writable(directory);
  if (!file && !inDirectory) {
    return "you may write neither " + dataFile + " nor its directory " + directory;
  }
  if (!file) {
    return "you may not write " + dataFile;
  }
  return inDirectory ? std::string() : "you may not write in its directory " + directory;
}

// A failed write's status as a message, with what explains it: for a refusal, why the place
// refuses; for a write that met the file-size limit (`systemError` EFBIG), the limit. (The
// system's error behind other failures is not always the one that failed the call.)
std::string WriteFailure(Status status, int systemError, const std::string& dataFile) {
  std::string message = Failure(status);
  if (status == kStatusPermissionDenied) {
    if (const std::string why = WhyNotWritable(dataFile); !why.empty()) {
      message += ": " + why;
    }
  } else if (systemError == EFBIG) {
    message += ": " + Reason(systemError);
  }
  return message;
}

// -load adds the text's records to the file; -replace (`replace`) makes them the file's records.
// Either is one transaction, so a refused text or a failure changes nothing.
int Load(const std::string& textFile, const std::string& dataFile, bool replace,
         const ButilContext& context) {
  std::ostream& err = context.err;
  const std::string textName = TextFileName(textFile, false);
  TextFile text;
  if (const int error = text.Read(textFile, context.input); error != 0) {
    err << "Butil: cannot read " << textName << ": " << Reason(error) << "\n";
    return 1;
  }
  RecordLines parsed;
  ParseRecordLines(text.text(), parsed);
  if (parsed.records.size() + parsed.bad.count() > std::numeric_limits<std::uint32_t>::max()) {
    err << "Butil: " << textName << " has more records than one load can take\n";
    return 1;
  }
  // Inserting in key order is several times faster than in the text's order.
  const std::vector<std::uint32_t> order =
      KeyOrder(parsed.records, [&](std::uint32_t repeat, std::uint32_t first) {
        parsed.bad.Add(parsed.lines[repeat], [&] {
          return "duplicate key \"" + KeyText(*parsed.records[repeat]) + "\" (also on line " +
                 std::to_string(parsed.lines[first]) + ")";
        });
      });
  if (parsed.bad.count() > 0) {
    ReportBadLines(parsed.bad, textName, err);
    return 1;
  }
  if (replace && parsed.records.empty()) {
    err << "Butil: " << textName << " holds no records: -replace would leave " << dataFile
        << " empty\n";
    return 1;
  }
  if (!UsableDataFile(dataFile, "open", false, err)) {
    return 1;
  }
  const std::string failedTo =
      "Butil: cannot " + std::string(replace ? "replace the records of " : "load ") + dataFile;
  // Nothing is written on a read-only file system, whatever the storage engine would say.
  if (OnReadOnlyFileSystem(dataFile)) {
    err << failedTo << ": " << WriteFailure(StatusFromErrno(EROFS), 0, dataFile) << "\n";
    return 1;
  }
  std::unique_ptr<StorageFile> file;
  Status status = context.engine.Open(dataFile, OpenMode::kMaintenance, file);
  if (status != kStatusSuccess) {
    err << "Butil: cannot open " << dataFile << ": " << WriteFailure(status, 0, dataFile) << "\n";
    return 1;
  }
  std::vector<const Record*> sorted(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    sorted[i] = parsed.records[order[i]];
  }
  const std::size_t count = sorted.size();
  const bool progress = context.showProgress && count >= kProgressThreshold;
  std::size_t failed = 0;
  const auto shown = [&](std::size_t done) {
    if (progress) {
      err << (replace ? "\rReplacing " : "\rLoading ") << dataFile << ": " << done << " of "
          << count << " records" << std::flush;
    }
  };
  status =
      replace ? file->ReplaceAll(sorted, failed, shown) : file->InsertAll(sorted, failed, shown);
  if (progress) {
    err << "\n";
  }
  if (status == kStatusDuplicateKey && !replace) {
    LineMessages inFile;
    status = FindKeysInFile(*file, parsed, order, dataFile, inFile);
    if (status == kStatusSuccess && inFile.count() > 0) {
      ReportBadLines(inFile, textName, err);
      err << "Butil: to replace the records of " << dataFile << " with the text's: Butil -replace "
          << textFile << " " << dataFile << "\n";
      return 1;
    }
    status = kStatusDuplicateKey;
  }
  if (status != kStatusSuccess) {
    int systemError = file->SystemError();
    if (systemError == 0 && context.fileSizeLimitMet != nullptr && *context.fileSizeLimitMet != 0) {
      systemError = EFBIG;
    }
    err << failedTo << ": " << WriteFailure(status, systemError, dataFile) << "\n";
    return 1;
  }
  ReportLines(parsed.warnings, textName, "more line with warnings", "more lines with warnings",
              err);
  if (replace) {
    context.out << "Replaced the records of " << dataFile << " with "
                << Plural(count, "record", "records") << "\n";
  } else {
    context.out << "Loaded " << Plural(count, "record", "records") << " into " << dataFile << "\n";
  }
  return 0;
}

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
// that names nothing yet leads to where the file would be made). 0, or the errno that kept it
// from being found. The links of /proc (/dev/stdout, /dev/fd/1) name open descriptors, not
// places: `throughProc` tells whether the way went through one.
int FollowLinks(const std::string& path, std::string& followed, bool& throughProc) {
  constexpr int kMostLinks = 40;  // as the system follows them
  followed = path;
  throughProc = false;
  struct stat proc {};
  const bool procMounted = ::lstat("/proc", &proc) == 0;
  for (int links = 0; links < kMostLinks; ++links) {
    struct stat info {};
    if (::lstat(followed.c_str(), &info) != 0) {
      return errno == ENOENT ? 0 : errno;
    }
    if (!S_ISLNK(info.st_mode)) {
      return 0;
    }
    throughProc |= procMounted && info.st_dev == proc.st_dev;
    std::string target(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 256, '\0');
    const ssize_t length = ::readlink(followed.c_str(), target.data(), target.size());
    if (length < 0) {
      return errno;
    }
    target.resize(static_cast<std::size_t>(length));
    // A relative link is relative to the directory that holds it.
    const std::size_t slash = followed.rfind('/');
    if (!target.empty() && target.front() != '/' && slash != std::string::npos) {
      target = followed.substr(0, slash + 1) + target;
    }
    followed = target;
  }
  return ELOOP;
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

  // Opens the target of `path` for writing. 0, or the errno of the failure.
  int Open(const std::string& path) {
    path_ = path;
    // The system follows every link, those of /proc (/dev/stdout) too, for what is not a file.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      if (errno != ENOENT) {
        return errno;
      }
      bool throughProc = false;
      const int error = FollowLinks(path, path_, throughProc);
      return error != 0 ? error : MakeTemporary(0666);
    }
    if (S_ISDIR(info.st_mode)) {
      return EISDIR;
    }
    if (!S_ISREG(info.st_mode)) {
      fd_ = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      return fd_ < 0 ? errno : 0;
    }
    // The temporary file goes beside the file itself, so the links are followed here. A file
    // reached through a descriptor, as redirection writes it, and one that the links do not lead
    // to after all, are written in place.
    struct stat followed {};
    bool throughProc = false;
    if (info.st_nlink > 1 || FollowLinks(path, path_, throughProc) != 0 || throughProc ||
        ::stat(path_.c_str(), &followed) != 0 || followed.st_dev != info.st_dev ||
        followed.st_ino != info.st_ino) {
      path_ = path;
      return OpenInPlace();
    }
    if (const int error = MakeTemporary(0600); error != 0) {
      // A file one may write in a directory one may not: redirection writes it in place.
      return error == EACCES ? OpenInPlace() : error;
    }
    struct stat made {};
    if (::fstat(fd_, &made) != 0) {
      return errno;
    }
    if ((made.st_uid != info.st_uid || made.st_gid != info.st_gid) &&
        ::fchown(fd_, info.st_uid, info.st_gid) != 0) {
      // Only root gives a file to another owner; in place, the file keeps its own.
      Discard();
      return OpenInPlace();
    }
    return ::fchmod(fd_, info.st_mode & 07777) == 0 ? 0 : errno;
  }

  int fd() const { return fd_; }

  // Makes what was written the target's. 0, or the errno of the failure.
  int Commit() {
    int error = 0;
    if (synced_ && ::fsync(fd_) != 0) {
      error = errno;
    }
    if (::close(std::exchange(fd_, -1)) != 0 && error == 0) {
      error = errno;
    }
    if (error != 0 || temporary_.empty()) {
      return error;
    }
    if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
      return errno;
    }
    temporary_.clear();
    const int directory = ::open(DirectoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
      return errno;
    }
    if (::fsync(directory) != 0 && errno != EINVAL) {
      error = errno;
    }
    ::close(directory);
    return error;
  }

 private:
  int OpenInPlace() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
    synced_ = true;
    return fd_ < 0 ? errno : 0;
  }

  // A new file beside the target, named after it, of `mode` less the umask.
  int MakeTemporary(mode_t mode) {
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
        return 0;
      }
      if (errno != EEXIST) {
        return errno;
      }
    }
    return EEXIST;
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
    if (const int error = target.Open(textFile); error != 0) {
      err << "Butil: cannot write " << textName << ": " << Reason(error) << "\n";
      return 1;
    }
  }
  BlockWriter writer(toOutput ? context.output : target.fd());
  std::size_t count = 0;
  status = file->Scan([&](const Record& record) {
    writer.Put({reinterpret_cast<const char*>(record.data()), record.size()});
    writer.Put("\n");
    ++count;
    return true;
  });
  int error = writer.Flush().error;
  if (!toOutput && error == 0 && status == kStatusSuccess) {
    error = target.Commit();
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

// What -stat tells of a file's records besides their count.
struct RecordSummary {
  std::uint64_t records = 0;
  std::uint64_t symbols = 0;
  std::string earliest;  // forecast dates, in the key's text order (bytes compared unsigned)
  std::string latest;
  std::uint64_t onLatest = 0;  // how many records carry the latest date
};

// Goes through every record once, in key order, where the records of a symbol come together.
Status Summarize(StorageFile& file, RecordSummary& summary) {
  summary = {};
  std::string symbol;  // that of the record before
  return file.Scan([&](const Record& record) {
    const std::string_view key(reinterpret_cast<const char*>(record.data()), kKeyLength);
    const std::string_view date = key.substr(viewer::kSymbolLength);
    if (summary.records++ == 0) {
      summary.earliest = date;
      summary.latest = date;
    }
    if (summary.symbols == 0 || key.substr(0, viewer::kSymbolLength) != symbol) {
      ++summary.symbols;
      symbol = key.substr(0, viewer::kSymbolLength);
    }
    if (date < summary.earliest) {
      summary.earliest = date;
    }
    if (date > summary.latest) {
      summary.latest = date;
      summary.onLatest = 0;
    }
    summary.onLatest += date == summary.latest ? 1 : 0;
    return true;
  });
}

// The last update a file notes, as -stat tells it: when, in local time, and what it was.
std::string UpdateText(const UpdateNote& note) {
  if (!note.known) {
    return "not known (the file notes no load or replacement)";
  }
  const auto at = static_cast<std::time_t>(note.unixSeconds);
  std::tm local{};
  char when[64] = "?";
  if (::localtime_r(&at, &local) != nullptr) {
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z", &local);
  }
  return std::string(when) + (note.replaced ? ", a replacement by " : ", a load of ") +
         Plural(note.records, "record", "records");
}

int Stat(const std::string& dataFile, const ButilContext& context) {
  if (!UsableDataFile(dataFile, "read", false, context.err)) {
    return 1;
  }
  std::unique_ptr<StorageFile> file;
  Status status = context.engine.Open(dataFile, OpenMode::kReadOnlyUse, file);
  std::uint64_t count = 0;
  if (status == kStatusSuccess) {
    status = file->Count(count);
  }
  if (status != kStatusSuccess) {
    context.err << "Butil: cannot read " << dataFile << ": " << Failure(status) << "\n";
    return 1;
  }
  const FileDefinition& definition = file->Definition();
  context.out << "File: " << dataFile << "\n"
              << "Format version: " << definition.formatVersion << "\n"
              << "Record length: " << definition.recordLength << " bytes\n"
              << "Key 0: offset " << definition.keyOffset << ", length " << definition.keyLength
              << " bytes, duplicates " << (definition.duplicatesAllowed ? "allowed" : "not allowed")
              << "\n"
              << "Records: " << count << "\n";
  // The rest reads every record, so a damaged one leaves it untold.
  RecordSummary summary;
  UpdateNote note;
  status = Summarize(*file, summary);
  if (status == kStatusSuccess) {
    status = file->LastUpdate(note);
  }
  if (status != kStatusSuccess) {
    context.err << "Butil: cannot read the records of " << dataFile << ": " << Failure(status)
                << "\n";
    return 1;
  }
  context.out << "Symbols: " << summary.symbols << "\n"
              << "Forecast dates: "
              << (summary.records == 0 ? std::string("none")
                                       : Printable(summary.earliest) + " to " +
                                             Printable(summary.latest) + " (the latest on " +
                                             Plural(summary.onLatest, "record", "records") + ")")
              << "\n"
              << "Last update: " << UpdateText(note) << "\n";
  return 0;
}

// Each problem found goes to standard error (the first kShownLines of them, then how many
// more), then a line that counts them; a clean file gets one line on standard output.
int Check(const std::string& dataFile, const ButilContext& context) {
  std::ostream& err = context.err;
  if (!UsableDataFile(dataFile, "check", false, err)) {
    return 1;
  }
  std::unique_ptr<StorageFile> file;
  Status status = context.engine.Open(dataFile, OpenMode::kReadOnlyUse, file);
  std::size_t problems = 0;
  std::uint64_t records = 0;
  if (status == kStatusSuccess) {
    status = file->Check(
        [&](const std::string& problem) {
          if (++problems <= kShownLines) {
            err << "Butil: " << dataFile << ": " << problem << "\n";
          }
        },
        records);
  }
  if (problems > kShownLines) {
    err << "Butil: " << dataFile << ": "
        << Plural(problems - kShownLines, "more problem", "more problems") << "\n";
  }
  if (status != kStatusSuccess) {
    err << "Butil: cannot check " << dataFile << ": " << Failure(status) << "\n";
    return 1;
  }
  if (problems > 0) {
    err << "Butil: " << dataFile << " is damaged: " << Plural(problems, "problem", "problems")
        << " found, " << Plural(records, "record", "records") << " read\n";
    return 1;
  }
  context.out << "Checked " << Plural(records, "record", "records") << " in " << dataFile
              << ": ok\n";
  return 0;
}

int Stop(const ButilContext& context) {
  std::ostream& err = context.err;
  const std::string directory = UserDirectoryPath();
  const DirectoryCheck check = CheckUserDirectory(directory, ::getuid(), false);
  if (check != DirectoryCheck::kUsable && check != DirectoryCheck::kMissing) {
    err << "Butil: cannot unload the record manager: " << DescribeDirectoryCheck(check, directory)
        << "\n";
    return 1;
  }
  ClientSession session;
  if (check == DirectoryCheck::kMissing || !session.Connect()) {
    err << "Butil: the record manager is not loaded\n";
    return 1;
  }
  std::uint16_t othersOpen = 0;
  const pid_t daemon = session.DaemonPid();
  switch (session.RequestUnload(othersOpen)) {
    case Exchanged::kAnswered:
      break;
    case Exchanged::kNotConnected:
      err << "Butil: the record manager is not loaded\n";
      return 1;
    case Exchanged::kNoAnswer:
    case Exchanged::kGivenUp:
      err << "Butil: the record manager (process " << daemon
          << ") did not answer the unload request\n";
      return 1;
    case Exchanged::kHungUp:
    case Exchanged::kMalformed:
      err << "Butil: the record manager running (process " << daemon
          << ") does not take the unload request of any version this one knows; end it with: "
             "kill "
          << daemon << "\n";
      return 1;
  }
  if (othersOpen > 0 && context.outputIsTerminal) {
    context.out << "The record manager unloads once "
                << (othersOpen == 1
                        ? std::string("the other program using it ends")
                        : "the " + std::to_string(othersOpen) + " other programs using it end")
                << "\n";
  }
  return 0;
}

}  // namespace

std::vector<std::string> LineMessages::Shown() const {
  auto shown = shown_;
  std::vector<std::string> messages(shown.size());
  for (std::size_t i = messages.size(); i-- > 0; shown.pop()) {
    messages[i] = "line " + std::to_string(shown.top().first) + ": " + shown.top().second;
  }
  return messages;
}

namespace {

// Which bytes of a record belong to a numeric field that the viewer reads.
constexpr std::array<bool, kRecordLength> kInNumericField = [] {
  std::array<bool, kRecordLength> in{};
  for (const NumericField& numeric : kNumericFields) {
    for (std::size_t i = 0; i < numeric.field.width; ++i) {
      in[numeric.field.offset + i] = true;
    }
  }
  return in;
}();

// Whether no typed symbol can be `symbol`: the viewer upper-cases what is typed.
bool HasLowerCase(std::string_view symbol) {
  return std::any_of(symbol.begin(), symbol.end(),
                     [](char c) { return dossupport::UpcaseChar(c) != c; });
}

// The check of nearly every record: its numeric fields hold digits alone, so they are numbers
// within their spans, and its symbol is in capitals. Such a record needs no warning.
bool Plain(std::string_view record) {
  bool digits = true;
  for (std::size_t i = 0; i < kRecordLength; ++i) {
    digits &= !kInNumericField[i] || static_cast<unsigned char>(record[i] - '0') <= 9;
  }
  return digits && !HasLowerCase(record.substr(0, viewer::kSymbolLength));
}

// What a user would not expect of the record, as a warning; empty when nothing.
std::string Warnings(std::string_view record) {
  std::string found;
  const auto add = [&](const std::string& warning) {
    found += (found.empty() ? "warning: " : "; ") + warning;
  };
  const std::string_view symbol = record.substr(0, viewer::kSymbolLength);
  if (HasLowerCase(symbol)) {
    add("symbol \"" + Printable(symbol) + "\" (bytes 1-" + std::to_string(symbol.size()) +
        ") has lower-case letters, which no typed symbol has");
  }
  for (const NumericField& numeric : kNumericFields) {
    const std::string_view text = record.substr(numeric.field.offset, numeric.field.width);
    std::int32_t value = 0;
    const bool number = dossupport::TextToLong(dossupport::Text(text), value);
    const std::string field = std::string(numeric.name) + " \"" + Printable(text) + "\" (bytes " +
                              std::to_string(numeric.field.offset + 1) + "-" +
                              std::to_string(numeric.field.offset + numeric.field.width) + ")";
    if (!number) {
      add(field + " is not a number: the viewer takes it as " + std::to_string(value));
    } else if (value < numeric.lowest || value > numeric.highest) {
      add(field + " is " + std::to_string(value) + ", outside " + std::to_string(numeric.lowest) +
          " to " + std::to_string(numeric.highest) + std::string(numeric.meaning));
    }
  }
  return found;
}

}  // namespace

void ParseRecordLines(std::string_view text, RecordLines& parsed) {
  parsed = {};
  // Every line but the last takes at least 97 bytes, so this is room enough for a good text.
  const std::size_t room = text.size() / (kRecordLength + 1) + 1;
  parsed.records.reserve(room);
  parsed.lines.reserve(room);
  std::size_t at = 0;
  std::uint32_t line = 0;
  while (at < text.size()) {
    ++line;
    const std::size_t newline = text.find('\n', at);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    std::size_t length = end - at;
    if (length > 0 && text[end - 1] == '\r') {
      --length;
    }
    const std::string_view record = text.substr(at, length);
    at = end + 1;
    if (length == 0) {
      continue;  // an empty line, as a text's last one often is
    }
    if (length != kRecordLength) {
      parsed.bad.Add(line, [&] {
        return "record is " + Plural(length, "byte", "bytes") + ", not " +
               std::to_string(kRecordLength);
      });
      continue;
    }
    if (!Plain(record)) {
      if (std::string warnings = Warnings(record); !warnings.empty()) {
        parsed.warnings.Add(line, [&] { return std::move(warnings); });
      }
    }
    // A record is 96 bytes of any value, so its line's bytes are the record itself.
    parsed.records.push_back(reinterpret_cast<const Record*>(record.data()));
    parsed.lines.push_back(line);
  }
}

namespace {

int RunCommand(std::span<const std::string> arguments, const ButilContext& context) {
  if (arguments.empty()) {
    return BadCommandLine("no command given", context.err);
  }
  const std::string& command = arguments[0];
  struct Command {
    std::string_view name;
    std::vector<std::string_view> operands;
  };
  static const Command kCommands[] = {
      {"-create", {"DATAFILE"}},
      {"-load", {"TEXTFILE", "DATAFILE"}},
      {"-replace", {"TEXTFILE", "DATAFILE"}},
      {"-save", {"DATAFILE", "TEXTFILE"}},
      {"-stat", {"DATAFILE"}},
      {"-check", {"DATAFILE"}},
      {"-stop", {}},
      {"-h", {}},
      {"--help", {}},
      {"--version", {}},
  };
  const auto known = std::find_if(std::begin(kCommands), std::end(kCommands),
                                  [&](const Command& c) { return c.name == command; });
  if (known == std::end(kCommands)) {
    return BadCommandLine("unknown command \"" + command + "\"", context.err);
  }
  const std::size_t operands = arguments.size() - 1;
  if (operands < known->operands.size()) {
    return BadCommandLine(command + ": missing " + std::string(known->operands[operands]),
                          context.err);
  }
  if (operands > known->operands.size()) {
    return BadCommandLine(
        command + ": unexpected argument \"" + arguments[known->operands.size() + 1] + "\"",
        context.err);
  }
  if (command == "-h" || command == "--help") {
    context.out << kUsage;
    return 0;
  }
  if (command == "--version") {
    context.out << dossupport::VersionText("Butil");
    return 0;
  }
  if (command == "-create") {
    if (arguments[1] == kStandardStream) {
      return BadCommandLine("-create: a DATAFILE of - is no file (only a TEXTFILE can be a stream)",
                            context.err);
    }
    return Create(arguments[1], context);
  }
  if (command == "-load" || command == "-replace") {
    return Load(arguments[1], arguments[2], command == "-replace", context);
  }
  if (command == "-save") {
    return Save(arguments[1], arguments[2], context);
  }
  if (command == "-stat") {
    return Stat(arguments[1], context);
  }
  if (command == "-check") {
    return Check(arguments[1], context);
  }
  return Stop(context);
}

}  // namespace

int RunButil(std::span<const std::string> arguments, const ButilContext& context) {
  int code = 1;
  try {
    code = RunCommand(arguments, context);
  } catch (const std::bad_alloc&) {
    // What was under way is undone on the way out: a load's transaction is not committed, a
    // -save's temporary file is removed.
    ReportOutOfMemory(context.err);
    return 1;
  }
  errno = 0;
  context.out.flush();
  if (!context.out) {
    const int error = errno;
    context.err << "Butil: cannot write standard output"
                << (error != 0 ? ": " + Reason(error) : std::string()) << "\n";
    // What these were asked for is their output; the others did their work all the same.
    const std::string_view asked[] = {"-stat", "-check", "-h", "--help", "--version"};
    if (code == 0 && !arguments.empty() &&
        std::find(std::begin(asked), std::end(asked), arguments[0]) != std::end(asked)) {
      code = 1;
    }
  }
  return code;
}

}  // namespace recordmanager
