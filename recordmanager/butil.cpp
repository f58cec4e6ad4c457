#include "recordmanager/butil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numeric>
#include <sstream>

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

bool ReadWholeFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

int Create(const std::string& dataFile, StorageEngine& engine, std::ostream& err) {
  const Status status = engine.Create(dataFile);
  if (status != kStatusSuccess) {
    err << "Butil: cannot create " << dataFile << ": " << Failure(status) << "\n";
    return 1;
  }
  return 0;
}

int Load(const std::string& textFile, const std::string& dataFile, StorageEngine& engine,
         std::ostream& out, std::ostream& err, bool showProgress) {
  std::string text;
  if (!ReadWholeFile(textFile, text)) {
    err << "Butil: cannot read " << textFile << "\n";
    return 1;
  }
  std::vector<Record> records;
  std::string error;
  if (!ParseRecordLines(text, records, error)) {
    err << "Butil: " << textFile << " " << error << "\n";
    return 1;
  }
  text = {};
  // Inserting in key order is several times faster than in the text's order; the line numbers
  // travel along for the messages.
  std::vector<std::size_t> order(records.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::lexicographical_compare(records[a].begin(), records[a].begin() + kKeyLength,
                                        records[b].begin(), records[b].begin() + kKeyLength);
  });
  for (std::size_t i = 1; i < order.size(); ++i) {
    const Record& previous = records[order[i - 1]];
    const Record& current = records[order[i]];
    if (std::equal(previous.begin(), previous.begin() + kKeyLength, current.begin())) {
      err << "Butil: " << textFile << " line " << order[i] + 1 << ": duplicate key \""
          << KeyText(current) << "\" (also on line " << order[i - 1] + 1 << ")\n";
      return 1;
    }
  }
  std::vector<Record> sorted;
  sorted.reserve(records.size());
  for (const std::size_t index : order) {
    sorted.push_back(records[index]);
  }
  records = {};
  std::unique_ptr<StorageFile> file;
  Status status = engine.Open(dataFile, OpenMode::kMaintenance, file);
  if (status != kStatusSuccess) {
    err << "Butil: cannot open " << dataFile << ": " << Failure(status) << "\n";
    return 1;
  }
  const bool progress = showProgress && sorted.size() >= kProgressThreshold;
  std::size_t failed = 0;
  status = file->InsertAll(sorted, failed, [&](std::size_t done) {
    if (progress) {
      err << "\rLoading " << dataFile << ": " << done << " of " << sorted.size() << " records"
          << std::flush;
    }
  });
  if (progress) {
    err << "\n";
  }
  if (status == kStatusDuplicateKey) {
    err << "Butil: " << textFile << " line " << order[failed] + 1 << ": duplicate key \""
        << KeyText(sorted[failed]) << "\" already in " << dataFile << "\n";
    return 1;
  }
  if (status != kStatusSuccess) {
    err << "Butil: cannot load " << dataFile << ": " << Failure(status) << "\n";
    return 1;
  }
  out << "Loaded " << sorted.size() << " records into " << dataFile << "\n";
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

bool ParseRecordLines(std::string_view text, std::vector<Record>& records, std::string& error) {
  records.clear();
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.size() != kRecordLength) {
      error = "line " + std::to_string(lineNumber) + ": record is " + std::to_string(line.size()) +
              " characters, not " + std::to_string(kRecordLength);
      return false;
    }
    Record& record = records.emplace_back();
    std::copy(line.begin(), line.end(), record.begin());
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
