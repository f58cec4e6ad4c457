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

#include "dossupport/fd_io.h"
#include "dossupport/program_version.h"
#include "dossupport/text_utils.h"
#include "recordmanager/client.h"
#include "recordmanager/status.h"
#include "recordmanager/user_directory.h"
#include "viewer/forecast_record.h"

namespace recordmanager {

namespace {

// Every line within 79 columns.
constexpr std::string_view kUsage =
    "Usage: Butil COMMAND\n"
    "  -create DATAFILE          make an empty forecast file\n"
    "  -load TEXTFILE DATAFILE   add TEXTFILE's records (one 96-byte record a line)\n"
    "  -save DATAFILE TEXTFILE   write DATAFILE's records to TEXTFILE in key order\n"
    "  -stat DATAFILE            show the file's definition and record count\n"
    "  -check DATAFILE           check the file and every record for damage\n"
    "  -stop                     unload the record manager once nothing else uses it\n"
    "  -h, --help                show this text\n"
    "  --version                 show the version\n"
    "A TEXTFILE of - is standard input for -load and standard output for -save.\n";

constexpr std::size_t kProgressThreshold = 100000;
constexpr std::string_view kStandardStream = "-";

// The numeric fields that the viewer reads, by the names a message gives them. The fields of
// the forecasts 4 to 6 are never read, so they are not checked.
struct NumericField {
  std::string_view name;
  viewer::RecordField field;
};
constexpr NumericField kNumericFields[] = {
    {"forecastDate", viewer::kForecastDateField}, {"volumeHundreds", viewer::kVolumeHundredsField},
    {"percent1", viewer::kPercentFields[0]},      {"percent2", viewer::kPercentFields[1]},
    {"percent3", viewer::kPercentFields[2]},      {"change1", viewer::kChangeFields[0]},
    {"change2", viewer::kChangeFields[1]},        {"change3", viewer::kChangeFields[2]},
    {"lastPrice", viewer::kLastPriceField},       {"highPrice", viewer::kHighPriceField},
    {"lowPrice", viewer::kLowPriceField},         {"prevClosePrice", viewer::kPrevClosePriceField},
};
// Nine decimal digits are always within a 32-bit value, so a field of digits alone is a number.
static_assert(std::all_of(std::begin(kNumericFields), std::end(kNumericFields),
                          [](const NumericField& f) {
                            return f.field.width <= 9 &&
                                   f.field.offset + f.field.width <= kRecordLength;
                          }));

// The system's reason for a failure, from its errno. The one place here that turns one into text.
std::string Reason(int error) {
  return std::strerror(error);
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
  const std::size_t slash = dataFile.rfind('/');
  const std::string directory = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : dataFile.substr(0, slash);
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
                      BadLines& bad) {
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

void ReportBadLines(const BadLines& bad, const std::string& textName, std::ostream& err) {
  for (const std::string& message : bad.Shown()) {
    err << "Butil: " << textName << " " << message << "\n";
  }
  if (bad.count() > kShownBadLines) {
    err << "Butil: " << textName << ": "
        << Plural(bad.count() - kShownBadLines, "more bad line", "more bad lines") << "\n";
  }
}

int Load(const std::string& textFile, const std::string& dataFile, const ButilContext& context) {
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
  if (!UsableDataFile(dataFile, "open", false, err)) {
    return 1;
  }
  std::unique_ptr<StorageFile> file;
  Status status = context.engine.Open(dataFile, OpenMode::kMaintenance, file);
  if (status != kStatusSuccess) {
    err << "Butil: cannot open " << dataFile << ": " << Failure(status) << "\n";
    return 1;
  }
  std::vector<const Record*> sorted(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    sorted[i] = parsed.records[order[i]];
  }
  const std::size_t count = sorted.size();
  const bool progress = context.showProgress && count >= kProgressThreshold;
  std::size_t failed = 0;
  status = file->InsertAll(sorted, failed, [&](std::size_t done) {
    if (progress) {
      err << "\rLoading " << dataFile << ": " << done << " of " << count << " records"
          << std::flush;
    }
  });
  if (progress) {
    err << "\n";
  }
  if (status == kStatusDuplicateKey) {
    BadLines inFile;
    status = FindKeysInFile(*file, parsed, order, dataFile, inFile);
    if (status == kStatusSuccess && inFile.count() > 0) {
      ReportBadLines(inFile, textName, err);
      return 1;
    }
    status = kStatusDuplicateKey;
  }
  if (status != kStatusSuccess) {
    err << "Butil: cannot load " << dataFile << ": " << Failure(status) << "\n";
    return 1;
  }
  context.out << "Loaded " << Plural(count, "record", "records") << " into " << dataFile << "\n";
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

int Save(const std::string& dataFile, const std::string& textFile, const ButilContext& context) {
  std::ostream& err = context.err;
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
  // A file is written beside the target and renamed over it, so that it is never half there.
  std::string temporary = textFile + ".XXXXXX";
  const int fd = toOutput ? context.output : ::mkstemp(temporary.data());
  if (fd < 0) {
    err << "Butil: cannot write " << textName << ": " << Reason(errno) << "\n";
    return 1;
  }
  if (!toOutput) {
    ::fchmod(fd, 0644);
  }
  BlockWriter writer(fd);
  std::size_t count = 0;
  status = file->Scan([&](const Record& record) {
    writer.Put({reinterpret_cast<const char*>(record.data()), record.size()});
    writer.Put("\n");
    ++count;
    return true;
  });
  int error = writer.Flush().error;
  if (!toOutput) {
    if (error == 0 && status == kStatusSuccess && ::fsync(fd) != 0) {
      error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
      error = errno;
    }
    if (error == 0 && status == kStatusSuccess &&
        std::rename(temporary.c_str(), textFile.c_str()) != 0) {
      error = errno;
    }
    if (error != 0 || status != kStatusSuccess) {
      ::unlink(temporary.c_str());
    }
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
  if (!toOutput) {
    context.out << "Saved " << Plural(count, "record", "records") << " to " << textFile << "\n";
  }
  return 0;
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
  return 0;
}

// Each problem found goes to standard error (the first kShownBadLines of them, then how many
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
          if (++problems <= kShownBadLines) {
            err << "Butil: " << dataFile << ": " << problem << "\n";
          }
        },
        records);
  }
  if (problems > kShownBadLines) {
    err << "Butil: " << dataFile << ": "
        << Plural(problems - kShownBadLines, "more problem", "more problems") << "\n";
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

// A bad command line: says what is wrong, then how to use Butil.
int BadCommandLine(const std::string& problem, std::ostream& err) {
  err << "Butil: " << problem << "\n" << kUsage;
  return 2;
}

}  // namespace

std::vector<std::string> BadLines::Shown() const {
  auto shown = shown_;
  std::vector<std::string> messages(shown.size());
  for (std::size_t i = messages.size(); i-- > 0; shown.pop()) {
    messages[i] = "line " + std::to_string(shown.top().first) + ": " + shown.top().second;
  }
  return messages;
}

namespace {

// A field's text is a number to the viewer when its own conversion takes it whole. Digits alone
// always are, which is nearly every field, so the conversion runs only for the rest.
bool ViewerReadsNumber(std::string_view field) {
  if (std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  std::int32_t value = 0;
  return dossupport::TextToLong(dossupport::Text(field), value);
}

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

// The check of nearly every record: its numeric fields hold digits alone, so they are numbers.
bool OnlyDigitsInNumericFields(std::string_view record) {
  bool digits = true;
  for (std::size_t i = 0; i < kRecordLength; ++i) {
    digits &= !kInNumericField[i] || static_cast<unsigned char>(record[i] - '0') <= 9;
  }
  return digits;
}

// The record's numeric fields that the viewer cannot read, as a message; empty when none.
std::string UnreadableFields(std::string_view record) {
  std::string fields;
  std::size_t count = 0;
  for (const NumericField& numeric : kNumericFields) {
    const std::string_view field = record.substr(numeric.field.offset, numeric.field.width);
    if (ViewerReadsNumber(field)) {
      continue;
    }
    fields += (count++ == 0 ? "" : ", ") + std::string(numeric.name) + " \"" + Printable(field) +
              "\" (bytes " + std::to_string(numeric.field.offset + 1) + "-" +
              std::to_string(numeric.field.offset + numeric.field.width) + ")";
  }
  return count == 0 ? std::string()
                    : (count == 1 ? "not a whole number: " : "not whole numbers: ") + fields;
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
    if (length != kRecordLength) {
      parsed.bad.Add(line, [&] {
        return "record is " + Plural(length, "byte", "bytes") + ", not " +
               std::to_string(kRecordLength);
      });
      continue;
    }
    if (!OnlyDigitsInNumericFields(record)) {
      if (std::string fields = UnreadableFields(record); !fields.empty()) {
        parsed.bad.Add(line, [&] { return std::move(fields); });
        continue;
      }
    }
    // A record is 96 bytes of any value, so its line's bytes are the record itself.
    parsed.records.push_back(reinterpret_cast<const Record*>(record.data()));
    parsed.lines.push_back(line);
  }
}

int RunButil(std::span<const std::string> arguments, const ButilContext& context) {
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
    return Create(arguments[1], context);
  }
  if (command == "-load") {
    return Load(arguments[1], arguments[2], context);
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

}  // namespace recordmanager
