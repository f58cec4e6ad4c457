// -load and -replace: the text read whole (mapped when it is a file), split into records and
// checked, sorted by key, then stored in one transaction; a refused text names its lines.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "recordmanager/butil/butil_commands.h"
#include "recordmanager/contract/outcome.h"
#include "recordmanager/contract/status.h"
#include "recordmanager/engine/link/link_file.h"
#include "viewer/layout/record_layout.h"

namespace recordmanager::butil {

namespace {

constexpr std::size_t kProgressThreshold = 100000;
// The largest text one load takes, so that a load's memory stays bounded whatever it is given (a
// text is held whole, and its records sorted, beside SQLite's cache: about 30 MB more than the
// text): some 260,000 records, ten weeks of every symbol of the US markets. A larger set goes in
// as several loads.
constexpr std::size_t kMaxTextBytes = std::size_t{24} << 20;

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

  // Reads the text of `path`, or of descriptor `fd` when `path` is "-" (left open).
  Outcome Read(const std::string& path, int fd) {
    const bool own = path != kStandardStream;
    if (own) {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        return SystemFailure(errno);
      }
    }
    Outcome read = ReadFrom(fd);
    if (own) {
      ::close(fd);
    }
    return read;
  }

  std::string_view text() const { return text_; }

 private:
  Outcome ReadFrom(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      return SystemFailure(errno);
    }
    if (S_ISDIR(info.st_mode)) {
      return SystemFailure(EISDIR);
    }
    // A regular file from its start: a standard input redirected from a file may have been
    // read in part already, and then only the rest is its text.
    const off_t at = S_ISREG(info.st_mode) ? ::lseek(fd, 0, SEEK_CUR) : -1;
    if (S_ISREG(info.st_mode) &&
        info.st_size - std::max<off_t>(at, 0) > static_cast<off_t>(kMaxTextBytes)) {
      return Failed(kStatusInvalidOperation, TooLarge(info.st_size - std::max<off_t>(at, 0)));
    }
    if (at == 0 && info.st_size > 0) {
      const auto size = static_cast<std::size_t>(info.st_size);
      void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (mapped != MAP_FAILED) {
        mapped_ = mapped;
        text_ = {static_cast<const char*>(mapped), size};
        return {};
      }
    }
    // Anything else (a pipe, a terminal) is read into memory, in growing blocks.
    std::size_t size = 0;
    for (;;) {
      if (size > kMaxTextBytes) {
        return Failed(kStatusInvalidOperation, TooLarge(-1));
      }
      if (size == buffer_.size()) {
        buffer_.resize(
            std::min(std::max(buffer_.size() * 2, std::size_t{1} << 16), kMaxTextBytes + 1));
      }
      const ssize_t n = ::read(fd, buffer_.data() + size, buffer_.size() - size);
      if (n > 0) {
        size += static_cast<std::size_t>(n);
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        return SystemFailure(errno);
      }
    }
    text_ = {buffer_.data(), size};
    return {};
  }

  // Why a text is refused for its size (`size` -1: a stream, longer than the limit).
  static std::string TooLarge(off_t size) {
    return (size < 0 ? std::string("it is longer") : "it is " + std::to_string(size) + " bytes") +
           ", more than one load takes (" + std::to_string(kMaxTextBytes) +
           " bytes, 24 MiB): load it in parts";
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
      return viewer::RecordText(record).substr(0, kKeyLength);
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

}  // namespace

// -load adds the text's records to the file; -replace (`replace`) makes them the file's records.
// Either is one transaction, so a refused text or a failure changes nothing.
int Load(const std::string& textFile, const std::string& dataFile, bool replace,
         const ButilContext& context) {
  std::ostream& err = context.err;
  const std::string textName = TextFileName(textFile, false);
  if (textFile == kStandardStream && context.inputClosed) {
    err << "Butil: cannot read standard input: it is closed (give the text's name, or - with the "
           "text on standard input)\n";
    return 1;
  }
  TextFile text;
  if (const Outcome read = text.Read(textFile, context.input); !read.ok()) {
    err << "Butil: cannot read " << textName << ": "
        << (read.detail.empty() ? Reason(read.systemError) : read.detail) << "\n";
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
  // Nothing is written on a read-only file system, whatever the storage engine would say; a
  // link's records are on its server, and what refuses them is the server's to say.
  const std::string linkNote = LinkNote(dataFile);
  const bool isLink = link::IsLinkFile(dataFile);  // one that cannot be used says why
  if (!isLink && OnReadOnlyFileSystem(dataFile)) {
    err << failedTo << ": " << WriteFailure(StatusFromErrno(EROFS), 0, dataFile) << "\n";
    return 1;
  }
  std::unique_ptr<StorageFile> file;
  const Outcome opened = context.engine.Open(dataFile, OpenMode::kMaintenance, file);
  if (!opened.ok()) {
    err << "Butil: cannot open " << dataFile << linkNote << ": "
        << (isLink ? OutcomeText(opened) : WriteFailure(opened.status, 0, dataFile)) << "\n";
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
  const Outcome written =
      replace ? file->ReplaceAll(sorted, failed, shown) : file->InsertAll(sorted, failed, shown);
  Status status = written.status;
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
    int systemError = written.systemError;
    if (systemError == 0 && context.fileSizeLimitMet != nullptr && *context.fileSizeLimitMet != 0) {
      systemError = EFBIG;
    }
    err << failedTo << linkNote << ": "
        << (isLink ? OutcomeText({.status = status, .systemError = 0, .detail = written.detail})
                   : WriteFailure(status, systemError, dataFile))
        << "\n";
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

}  // namespace recordmanager::butil
