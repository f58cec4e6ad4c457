#include "recordmanager/butil.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

#include "recordmanager/client.h"
#include "recordmanager/status.h"

namespace recordmanager {

namespace {

constexpr std::string_view kUsage =
    "Usage: Butil COMMAND\n"
    "  -create DATAFILE           make an empty forecast file\n"
    "  -load TEXTFILE DATAFILE    add the records of TEXTFILE (one 96-character record a line)\n"
    "  -save DATAFILE TEXTFILE    write every record of DATAFILE to TEXTFILE in key order\n"
    "  -stat DATAFILE             show the file's definition and record count\n"
    "  -stop                      unload the record manager once no other program uses it\n"
    "  --help                     show this text\n";

constexpr std::size_t kProgressThreshold = 100000;

std::string Failure(Status status) {
  return std::string(StatusText(status)) + " (status " + std::to_string(status) + ")";
}

std::string KeyText(const Record& record) {
  std::string text;
  for (std::size_t i = 0; i < kKeyLength; ++i) {
    const auto c = static_cast<char>(record[i]);
    text += (record[i] >= 0x20 && record[i] < 0x7f) ? c : '?';
  }
  return text;
}

int Create(const std::string& dataFile, StorageEngine& engine, std::ostream& err) {
  const Status status = engine.Create(dataFile);
  if (status != kStatusSuccess) {
    err << "Butil: cannot create " << dataFile << ": " << Failure(status) << "\n";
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

  bool Read(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
      const auto size = static_cast<std::size_t>(info.st_size);
      void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (mapped != MAP_FAILED) {
        ::close(fd);
        mapped_ = mapped;
        text_ = {static_cast<const char*>(mapped), size};
        return true;
      }
    }
    bool read = true;
    std::size_t size = 0;
    while (read) {
      if (size == buffer_.size()) {
        buffer_.resize(std::max(buffer_.size() * 2, std::size_t{1} << 16));
      }
      const ssize_t n = ::read(fd, buffer_.data() + size, buffer_.size() - size);
      if (n > 0) {
        size += static_cast<std::size_t>(n);
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        read = false;
      }
    }
    ::close(fd);
    text_ = {buffer_.data(), size};
    return read;
  }

  std::string_view text() const { return text_; }

 private:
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

// The records in key order; when two records share a key, false with `first` and `second` the
// indices in `records` of the first such pair in key order (`first` the earlier line).
bool KeyOrder(std::span<const Record* const> records, std::vector<const Record*>& sorted,
              std::size_t& first, std::size_t& second) {
  std::vector<SortEntry> entries(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::uint8_t* key = records[i]->data();
    entries[i] = {BigEndian(key, 8), BigEndian(key + 8, 4) << 32 | i};
  }
  SortByKey(entries);
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i - 1].SameKey(entries[i])) {
      first = entries[i - 1].Index();
      second = entries[i].Index();
      return false;
    }
  }
  sorted.resize(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    sorted[i] = records[entries[i].Index()];
  }
  return true;
}

int Load(const std::string& textFile, const std::string& dataFile, StorageEngine& engine,
         std::ostream& out, std::ostream& err, bool showProgress) {
  TextFile text;
  if (!text.Read(textFile)) {
    err << "Butil: cannot read " << textFile << "\n";
    return 1;
  }
  std::vector<const Record*> records;
  std::string error;
  if (!ParseRecordLines(text.text(), records, error)) {
    err << "Butil: " << textFile << " " << error << "\n";
    return 1;
  }
  if (records.size() > std::numeric_limits<std::uint32_t>::max()) {
    err << "Butil: " << textFile << " has more records than one load can take\n";
    return 1;
  }
  // Inserting in key order is several times faster than in the text's order.
  std::vector<const Record*> sorted;
  std::size_t first = 0;
  std::size_t second = 0;
  if (!KeyOrder(records, sorted, first, second)) {
    err << "Butil: " << textFile << " line " << second + 1 << ": duplicate key \""
        << KeyText(*records[second]) << "\" (also on line " << first + 1 << ")\n";
    return 1;
  }
  std::unique_ptr<StorageFile> file;
  Status status = engine.Open(dataFile, OpenMode::kMaintenance, file);
  if (status != kStatusSuccess) {
    err << "Butil: cannot open " << dataFile << ": " << Failure(status) << "\n";
    return 1;
  }
  const bool progress = showProgress && records.size() >= kProgressThreshold;
  std::size_t failed = 0;
  status = file->InsertAll(sorted, failed, [&](std::size_t done) {
    if (progress) {
      err << "\rLoading " << dataFile << ": " << done << " of " << records.size() << " records"
          << std::flush;
    }
  });
  if (progress) {
    err << "\n";
  }
  if (status == kStatusDuplicateKey) {
    // The records lie in the text in line order, so the record's place among them is its line.
    const std::size_t line =
        std::lower_bound(records.begin(), records.end(), sorted[failed], std::less<>()) -
        records.begin() + 1;
    err << "Butil: " << textFile << " line " << line << ": duplicate key \""
        << KeyText(*sorted[failed]) << "\" already in " << dataFile << "\n";
    return 1;
  }
  if (status != kStatusSuccess) {
    err << "Butil: cannot load " << dataFile << ": " << Failure(status) << "\n";
    return 1;
  }
  out << "Loaded " << records.size() << " records into " << dataFile << "\n";
  return 0;
}

int Save(const std::string& dataFile, const std::string& textFile, StorageEngine& engine,
         std::ostream& out, std::ostream& err) {
  std::unique_ptr<StorageFile> file;
  Status status = engine.Open(dataFile, OpenMode::kReadOnlyUse, file);
  if (status != kStatusSuccess) {
    err << "Butil: cannot open " << dataFile << ": " << Failure(status) << "\n";
    return 1;
  }
  // Written beside the target and renamed over it, so that the text file is never half there.
  std::string temporary = textFile + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    err << "Butil: cannot write " << textFile << "\n";
    return 1;
  }
  ::fchmod(fd, 0644);
  std::FILE* stream = ::fdopen(fd, "wb");
  std::size_t count = 0;
  bool written = stream != nullptr;
  status = file->Scan([&](const Record& record) {
    written = written && std::fwrite(record.data(), 1, record.size(), stream) == record.size() &&
              std::fputc('\n', stream) != EOF;
    ++count;
    return written;
  });
  written = written && std::fflush(stream) == 0 && ::fsync(fd) == 0;
  if (stream != nullptr) {
    written = std::fclose(stream) == 0 && written;
  } else {
    ::close(fd);
  }
  if (status == kStatusSuccess && written) {
    written = std::rename(temporary.c_str(), textFile.c_str()) == 0;
  }
  if (status != kStatusSuccess || !written) {
    ::unlink(temporary.c_str());
    if (status != kStatusSuccess) {
      err << "Butil: cannot read " << dataFile << ": " << Failure(status) << "\n";
    } else {
      err << "Butil: cannot write " << textFile << "\n";
    }
    return 1;
  }
  out << "Saved " << count << " records to " << textFile << "\n";
  return 0;
}

int Stat(const std::string& dataFile, StorageEngine& engine, std::ostream& out, std::ostream& err) {
  std::unique_ptr<StorageFile> file;
  Status status = engine.Open(dataFile, OpenMode::kReadOnlyUse, file);
  std::uint64_t count = 0;
  if (status == kStatusSuccess) {
    status = file->Count(count);
  }
  if (status != kStatusSuccess) {
    err << "Butil: cannot read " << dataFile << ": " << Failure(status) << "\n";
    return 1;
  }
  const FileDefinition& definition = file->Definition();
  out << "File: " << dataFile << "\n"
      << "Format version: " << definition.formatVersion << "\n"
      << "Record length: " << definition.recordLength << "\n"
      << "Key 0: offset " << definition.keyOffset << ", length " << definition.keyLength
      << ", duplicates " << (definition.duplicatesAllowed ? "allowed" : "not allowed") << "\n"
      << "Records: " << count << "\n";
  return 0;
}

int Stop(std::ostream& err) {
  ClientSession session;
  if (!session.Connect()) {
    err << "Butil: the record manager is not loaded\n";
    return 1;
  }
  if (!session.RequestUnload()) {
    err << "Butil: the record manager did not answer the unload request\n";
    return 1;
  }
  return 0;
}

}  // namespace

bool ParseRecordLines(std::string_view text, std::vector<const Record*>& records,
                      std::string& error) {
  records.clear();
  // Every line but the last takes at least 97 bytes, so this is room enough for a good text.
  records.reserve(text.size() / (kRecordLength + 1) + 1);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t newline = text.find('\n', at);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    std::size_t length = end - at;
    if (length > 0 && text[end - 1] == '\r') {
      --length;
    }
    if (length != kRecordLength) {
      error = "line " + std::to_string(records.size() + 1) + ": record is " +
              std::to_string(length) + " characters, not " + std::to_string(kRecordLength);
      return false;
    }
    // A record is 96 bytes of any value, so its line's bytes are the record itself.
    records.push_back(reinterpret_cast<const Record*>(text.data() + at));
    at = end + 1;
  }
  return true;
}

int RunButil(std::span<const std::string> arguments, StorageEngine& engine, std::ostream& out,
             std::ostream& err, bool showProgress) {
  const std::string command = arguments.empty() ? std::string() : arguments[0];
  const std::size_t operands = arguments.empty() ? 0 : arguments.size() - 1;
  if (command == "--help" && operands == 0) {
    out << kUsage;
    return 0;
  }
  if (command == "-create" && operands == 1) {
    return Create(arguments[1], engine, err);
  }
  if (command == "-load" && operands == 2) {
    return Load(arguments[1], arguments[2], engine, out, err, showProgress);
  }
  if (command == "-save" && operands == 2) {
    return Save(arguments[1], arguments[2], engine, out, err);
  }
  if (command == "-stat" && operands == 1) {
    return Stat(arguments[1], engine, out, err);
  }
  if (command == "-stop" && operands == 0) {
    return Stop(err);
  }
  err << "Butil: bad command line\n" << kUsage;
  return 2;
}

}  // namespace recordmanager
