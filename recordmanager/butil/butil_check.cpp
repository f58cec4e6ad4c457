// -check: the storage engine's check of the whole file, its problems named.
#include <cstdint>
#include <memory>
#include <string>

#include "recordmanager/butil/butil_commands.h"

namespace recordmanager::butil {

// Each problem found goes to standard error (the first kShownLines of them, then how many
// more), then a line that counts them; a clean file gets one line on standard output.
int Check(const std::string& dataFile, const ButilContext& context) {
  std::ostream& err = context.err;
  if (!UsableDataFile(dataFile, "check", false, err)) {
    return 1;
  }
  std::unique_ptr<StorageFile> file;
  const Outcome opened = context.engine.Open(dataFile, OpenMode::kReadOnlyUse, file);
  if (!opened.ok()) {
    err << "Butil: cannot check " << dataFile << LinkNote(dataFile) << ": " << OutcomeText(opened)
        << "\n";
    return 1;
  }
  std::size_t problems = 0;
  std::uint64_t records = 0;
  const Status status = file->Check(
      [&](const std::string& problem) {
        if (++problems <= kShownLines) {
          err << "Butil: " << dataFile << ": " << problem << "\n";
        }
      },
      records);
  if (problems > kShownLines) {
    err << "Butil: " << dataFile << ": "
        << Plural(problems - kShownLines, "more problem", "more problems") << "\n";
  }
  if (status != kStatusSuccess) {
    err << "Butil: cannot check " << dataFile << LinkNote(dataFile) << ": " << Failure(status)
        << "\n";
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

}  // namespace recordmanager::butil
