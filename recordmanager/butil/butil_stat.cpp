// -stat: the file's definition, its record count, its symbols and dates, and its last update.
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "recordmanager/butil/butil_commands.h"
#include "recordmanager/engine/link/link_file.h"
#include "viewer/layout/record_layout.h"

namespace recordmanager::butil {

namespace {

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
    const std::string_view key = viewer::RecordText(record).substr(0, kKeyLength);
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
    if (date == summary.latest) {
      ++summary.onLatest;
    }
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

}  // namespace

int Stat(const std::string& dataFile, const ButilContext& context) {
  if (!UsableDataFile(dataFile, "read", false, context.err)) {
    return 1;
  }
  std::unique_ptr<StorageFile> file;
  const Outcome opened = context.engine.Open(dataFile, OpenMode::kReadOnlyUse, file);
  std::uint64_t count = 0;
  Status status = opened.ok() ? file->Count(count) : opened.status;
  if (status != kStatusSuccess) {
    context.err << "Butil: cannot read " << dataFile << LinkNote(dataFile) << ": "
                << (opened.ok() ? Failure(status) : OutcomeText(opened)) << "\n";
    return 1;
  }
  const FileDefinition& definition = file->Definition();
  context.out << "File: " << dataFile << "\n";
  // A link's connection string holds no password: a link with one is never read.
  if (const std::optional<link::Link> link = LinkAt(dataFile)) {
    context.out << "Link: set " << link->set << " on the database server at " << link->conninfo
                << "\n";
  }
  context.out << "Format version: " << definition.formatVersion << "\n"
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
    context.err << "Butil: cannot read the records of " << dataFile << LinkNote(dataFile) << ": "
                << Failure(status) << "\n";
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

}  // namespace recordmanager::butil
