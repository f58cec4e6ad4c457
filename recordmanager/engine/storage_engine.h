// The storage engine: what the daemon and Butil do with a forecast file, behind an interface so
// that the daemon's request handling is tested without a database and the SQLite form stays in
// one place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "recordmanager/contract/contract.h"
#include "recordmanager/contract/outcome.h"

namespace recordmanager {

// The format of new files. Version 2 keeps a checksum of each record, which every read checks;
// files of version 1 (the same records, without checksums) are still read and loaded.
inline constexpr std::int64_t kFormatVersion = 2;
inline constexpr std::int64_t kOldestFormatVersion = 1;

// When a file's user calls Idle() (the daemon's sessions do): once it has had no call for
// kIdleAfterMs, then again every kIdleLookMs while none comes, so that it lets go of a file that
// was replaced meanwhile. An engine's waits for readers to leave a file count on these.
inline constexpr int kIdleAfterMs = 50;
inline constexpr int kIdleLookMs = 1000;

// The definition every forecast file carries. Only this definition is supported, in either
// format version.
struct FileDefinition {
  std::int64_t formatVersion = kFormatVersion;
  std::int64_t recordLength = kRecordLength;
  std::int64_t keyOffset = 0;
  std::int64_t keyLength = kKeyLength;
  bool duplicatesAllowed = false;
};

enum class OpenMode { kReadOnlyUse, kMaintenance };

// The last load or replacement of a file's records, as the file keeps it.
struct UpdateNote {
  bool known = false;            // false for a file never loaded or replaced since notes were kept
  bool replaced = false;         // a replacement of every record (else records added)
  std::int64_t unixSeconds = 0;  // when it committed
  std::uint64_t records = 0;     // how many records it stored
};

// One open forecast file. Not shared between threads.
class StorageFile {
 public:
  virtual ~StorageFile() = default;

  virtual const FileDefinition& Definition() const = 0;

  // Every call that returns records checks each one it reads first: a record that is damaged
  // (not the bytes stored under its key) is never returned, and the call fails with
  // kStatusFileCorrupt.

  // The record with the greatest key at or below `key` (keys compare byte by byte).
  // kStatusKeyNotFound when every key is greater, or the file is empty.
  virtual Status GetLessThanOrEqual(const Key& key, Record& record) = 0;

  // The caller expects to make no call for a while: what the file holds between calls for speed
  // (a search's read snapshot) is let go, so that writers can reclaim their log.
  virtual void Idle() {}

  virtual Status Count(std::uint64_t& count) = 0;

  // Visits every record in ascending key order, inside one read transaction, until `visit`
  // returns false.
  virtual Status Scan(const std::function<bool(const Record&)>& visit) = 0;

  // Adds the records in one transaction, in the order given: either every record is stored or
  // none is. Key order is much faster to insert than any other. On kStatusDuplicateKey,
  // `failedIndex` is the place in `records` of the record whose key is already in the file.
  // `progress` (may be empty) is called now and then with the number stored so far. A write
  // that fails keeps the system's error number behind it (EFBIG when it met the file-size limit,
  // say), 0 when it failed for another reason.
  virtual Outcome InsertAll(std::span<const Record* const> records, std::size_t& failedIndex,
                            const std::function<void(std::size_t)>& progress) = 0;

  // Makes `records` the file's records in one transaction: every old record goes and every
  // new one is stored, or nothing changes, so a reader sees the old records or the new, never a
  // mix. The keys of `records` must differ (kStatusDuplicateKey, with `failedIndex`, if not).
  // Its failures are kept as InsertAll's are.
  virtual Outcome ReplaceAll(std::span<const Record* const> records, std::size_t& failedIndex,
                             const std::function<void(std::size_t)>& progress) = 0;

  // The last InsertAll or ReplaceAll that committed, which each records in its transaction.
  virtual Status LastUpdate(UpdateNote& note) = 0;

  // Reads the whole file looking for damage: the storage's own check of its structure, then
  // every record. `problem` gets one line for each piece of damage, in the order found, and
  // `records` the number of records read. kStatusSuccess when the check ran to its end, whatever
  // it found; otherwise the status that kept it from running.
  virtual Status Check(const std::function<void(const std::string&)>& problem,
                       std::uint64_t& records) = 0;
};

// A key as a message shows it: printable ASCII as it is, anything else as "?".
inline std::string PrintableKey(std::span<const std::uint8_t> key) {
  std::string text(key.begin(), key.end());
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    c = (byte >= 0x20 && byte < 0x7f) ? c : '?';
  }
  return text;
}

class StorageEngine {
 public:
  virtual ~StorageEngine() = default;
  // Makes an empty forecast file; kStatusFileExists when `path` already exists.
  virtual Status Create(const std::string& path) = 0;
  // Opens the file at `path`; a failure's outcome has the status and, where the engine knows
  // more than the status says (what is wrong with a link, what its server said), the sentence.
  virtual Outcome Open(const std::string& path, OpenMode mode,
                       std::unique_ptr<StorageFile>& file) = 0;
};

}  // namespace recordmanager
