// -save: every record in key order, one a line, written where the text goes the way the shell's
// redirection writes it, never over the data file itself.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>

#include "dossupport/fd_io.h"
#include "recordmanager/butil/butil_commands.h"
#include "recordmanager/butil/text_target.h"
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
  const Outcome opened = context.engine.Open(dataFile, OpenMode::kReadOnlyUse, file);
  if (!opened.ok()) {
    err << "Butil: cannot open " << dataFile << LinkNote(dataFile) << ": " << OutcomeText(opened)
        << "\n";
    return 1;
  }
  const bool toOutput = textFile == kStandardStream;
  const std::string textName = TextFileName(textFile, true);
  TextTarget target;
  if (!toOutput) {
    if (const Outcome made = target.Open(textFile); !made.ok()) {
      err << "Butil: cannot write " << textName << ": " << Reason(made.systemError) << "\n";
      return 1;
    }
  }
  BlockWriter writer(toOutput ? context.output : target.fd());
  std::size_t count = 0;
  const Status status = file->Scan([&](const Record& record) {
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
    err << "Butil: cannot read " << dataFile << LinkNote(dataFile) << ": " << Failure(status)
        << "\n";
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
