// A forecast set's calls: the link followed at each, the reads (retried once on a new
// connection when the server went away under them), the writes in one transaction each, and
// the check.
#include "recordmanager/engine/postgresql/postgres_file.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "recordmanager/contract/status.h"
#include "recordmanager/engine/record_checksum.h"

namespace recordmanager::postgresql {

namespace {

// Rows a COPY sends in one piece: a piece is then about 80 KB.
constexpr std::size_t kCopyRows = 640;
// How often a write reports its progress, in records.
constexpr std::size_t kProgressEvery = 65536;

// Leaves identity untouched when stat fails. Size and modification time stand beside device and
// inode so that a link file rewritten in place is noticed as well as one swapped for another.
Outcome StatIdentity(const std::string& path, LinkIdentity& identity) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return SystemFailure(errno, "cannot read " + path);
  }
  identity = {
      .device = info.st_dev, .inode = info.st_ino, .size = info.st_size, .modified = info.st_mtim};
  return {};
}

// The span borrows the result's memory, so it must not outlive the Result that owns the row. The
// length comes from PQgetlength because these are raw bytes, in which a zero ends nothing.
std::span<const std::uint8_t> Column(const PGresult* result, int row, int column) {
  return {reinterpret_cast<const std::uint8_t*>(PQgetvalue(result, row, column)),
          static_cast<std::size_t>(PQgetlength(result, row, column))};
}

// A line for Check about a damaged row, worded as the SQLite engine's check words it.
std::string DescribeDamage(const PGresult* result, int row, RowDamage damage) {
  const std::span<const std::uint8_t> record = Column(result, row, format::kRecordColumn);
  std::string where =
      "record of key \"" + PrintableKey(Column(result, row, format::kKeyColumn)) + "\"";
  switch (damage) {
    case RowDamage::kLength:
      return where + " is " + std::to_string(record.size()) + " bytes long, not " +
             std::to_string(kRecordLength);
    case RowDamage::kKey:
      // CheckRow tests the length first, so a row reported as kKey has a full-length record and
      // first(kKeyLength) stays within it.
      return where + " begins with \"" + PrintableKey(record.first(kKeyLength)) + "\"";
    case RowDamage::kChecksum:
      return where + " does not match its checksum";
    case RowDamage::kIntact:
      break;
  }
  return where;
}

// A set that was there at open, and is not now.
Outcome SetGone(const std::string& set) {
  return Failed(kStatusFileNotFound,
                "the forecast set \"" + set + "\" is no longer on the database server");
}

// The first record, in the order given, whose key an earlier one has; records.size() if none.
std::size_t FirstRepeated(std::span<const Record* const> records) {
  // Indexes are sorted rather than records, so equal keys become neighbours while their places in
  // the input are kept. For keys B, A, B, A the order is 1, 3, 0, 2; the equal pairs give 3 and 2,
  // and the result is 2.
  std::vector<std::size_t> order(records.size());
  std::iota(order.begin(), order.end(), 0);
  const auto keyLess = [&](std::size_t a, std::size_t b) {
    const int compared = std::memcmp(records[a]->data(), records[b]->data(), kKeyLength);
    // The tie on index puts equal keys in input order, so the later of two neighbours is the
    // repeat. Without it the index of a key's first appearance could be returned.
    return compared < 0 || (compared == 0 && a < b);
  };
  std::sort(order.begin(), order.end(), keyLess);
  std::size_t first = records.size();
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (std::memcmp(records[order[i - 1]]->data(), records[order[i]]->data(), kKeyLength) == 0) {
      first = std::min(first, order[i]);
    }
  }
  return first;
}

}  // namespace

bool LinkIdentity::operator==(const LinkIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

// The definition in a row of kFindSet or kReadDefinition.
FileDefinition DefinitionOf(const PGresult* result) {
  // Reading starts at column 1 because column 0 of kFindSet is the set's id, which FindSet takes
  // itself. Both statements must keep these five columns in this order.
  return {.formatVersion = ReadInt4(result, 0, 1),
          .recordLength = ReadInt4(result, 0, 2),
          .keyOffset = ReadInt4(result, 0, 3),
          .keyLength = ReadInt4(result, 0, 4),
          .duplicatesAllowed = ReadBool(result, 0, 5)};
}

// The supported definition is a default-constructed FileDefinition, so changing that type's
// defaults changes which sets are accepted here and in Check.
bool Supported(const FileDefinition& definition) {
  const FileDefinition supported;
  return definition.formatVersion == supported.formatVersion &&
         definition.recordLength == supported.recordLength &&
         definition.keyOffset == supported.keyOffset &&
         definition.keyLength == supported.keyLength &&
         definition.duplicatesAllowed == supported.duplicatesAllowed;
}

// The tests run from length to key to checksum, each relying on the one before: the key test and
// the fixed-size span for the checksum both need a full-length record. A row with several faults
// is reported by the first.
RowDamage CheckRow(const PGresult* result, int row) {
  const std::span<const std::uint8_t> record = Column(result, row, format::kRecordColumn);
  if (record.size() != kRecordLength) {
    return RowDamage::kLength;
  }
  const std::span<const std::uint8_t> key = Column(result, row, format::kKeyColumn);
  // The key column must repeat the record's first kKeyLength bytes. The size is tested before
  // std::equal, which takes its length from the key alone.
  if (key.size() != kKeyLength || !std::equal(key.begin(), key.end(), record.begin())) {
    return RowDamage::kKey;
  }
  // A null checksum has length 0, so it counts as damage here and ReadInt8 is not reached with
  // fewer than 8 bytes.
  if (PQgetlength(result, row, format::kChecksumColumn) != 8 ||
      ReadInt8(result, row, format::kChecksumColumn) !=
          RecordChecksum(
              std::span<const std::uint8_t, kRecordLength>(record.data(), kRecordLength))) {
    return RowDamage::kChecksum;
  }
  return RowDamage::kIntact;
}

Outcome PostgresFile::Open() {
  if (Outcome stat = StatIdentity(path_, identity_); !stat.ok()) {
    return stat;
  }
  if (Outcome read = link::ReadLink(path_, link_); !read.ok()) {
    return read;
  }
  connection_ = std::make_unique<Connection>(link_.conninfo, limits_);
  const Clock::time_point deadline = Deadline();
  if (Outcome connected = connection_->Connect(deadline); !connected.ok()) {
    return connected;
  }
  Outcome found = FindSet(deadline);
  if (found.ok() && copies_ != nullptr) {
    copy_ = copies_->For(link_);
  }
  return found;
}

Outcome PostgresFile::FindSet(Clock::time_point deadline) {
  const Parameter name[] = {{.bytes = link_.set, .binary = false}};
  Result found;
  Outcome outcome = connection_->Run(format::kFindSet, name, deadline, &found);
  if (outcome.status == kStatusFileNotFound) {
    return Failed(kStatusFileNotFound, "the database has no forecast sets, so no set \"" +
                                           link_.set + "\" (Butil -link makes it)");
  }
  if (!outcome.ok()) {
    return outcome;
  }
  if (PQntuples(found.get()) != 1) {
    return Failed(kStatusFileNotFound, "the database server has no forecast set \"" + link_.set +
                                           "\" (Butil -link makes it)");
  }
  const FileDefinition definition = DefinitionOf(found.get());
  if (!Supported(definition)) {
    return Failed(kStatusUnsupportedDefinition, "the forecast set \"" + link_.set +
                                                    "\" has a definition this system does not "
                                                    "support");
  }
  // The search is prepared now, so that the server checks the records' table as the reads
  // need it (a column changed or gone is named here, with the server's words).
  if (Outcome prepared = connection_->Prepare(format::kSearch, deadline); !prepared.ok()) {
    return prepared;
  }
  definition_ = definition;
  setId_ = ReadInt4(found.get(), 0, 0);
  setIdParameter_ = Int4(setId_);
  found_ = true;
  return {};
}

Outcome PostgresFile::Follow() {
  LinkIdentity now;
  if (Outcome stat = StatIdentity(path_, now); !stat.ok()) {
    return stat;
  }
  if (!(now == identity_)) {
    link::Link read;
    if (Outcome outcome = link::ReadLink(path_, read); !outcome.ok()) {
      return outcome;
    }
    if (read.conninfo != link_.conninfo || read.set != link_.set) {
      link_ = std::move(read);
      connection_ = std::make_unique<Connection>(link_.conninfo, limits_);
      found_ = false;
      if (copies_ != nullptr) {
        if (copy_ != nullptr) {
          copy_->Counted(uncounted_);
        }
        uncounted_ = 0;
        copy_ = copies_->For(link_);
      }
    }
    identity_ = now;
  }
  return {};
}

Outcome PostgresFile::Ready(Clock::time_point deadline, bool& fresh, bool look, bool followed) {
  fresh = false;
  if (!followed) {
    if (Outcome outcome = Follow(); !outcome.ok()) {
      return outcome;
    }
  }
  // No call leaves a transaction open: a connection still in one (its rollback failed) goes.
  if (connection_->InTransaction()) {
    connection_->Drop();
  }
  if (look ? !connection_->Usable() : !connection_->Connected()) {
    fresh = true;
    if (Outcome connected = connection_->Connect(deadline); !connected.ok()) {
      return connected;
    }
  }
  return found_ ? Outcome{} : FindSet(deadline);
}

template <typename Body>
Status PostgresFile::Read(const Body& body, const bool* given, bool followed) {
  const Clock::time_point deadline = Deadline();
  bool fresh = false;
  // A read does not look first for a connection the server closed: one that went under it is
  // found by the read itself, which then runs once more on a new one.
  Outcome outcome = Ready(deadline, fresh, false, followed);
  if (outcome.ok()) {
    // On a connection made before the call, a quick statement's host may have hung since.
    const std::optional<std::chrono::milliseconds> hostLimit = connection_->hostLimit();
    outcome =
        body(deadline, fresh || !hostLimit ? Clock::time_point::max() : Clock::now() + *hostLimit);
  }
  if (!outcome.ok() && connection_->lost() && !fresh && (given == nullptr || !*given)) {
    // The server went away under the call (restarted, say), or its host hung: once more, on a
    // new connection, which goes past a hung host.
    outcome = connection_->Connect(deadline);
    if (outcome.ok()) {
      outcome = body(deadline, Clock::time_point::max());
    }
  }
  return outcome.status;
}

Status PostgresFile::GetLessThanOrEqual(const Key& key, Record& record) {
  if (copy_ != nullptr) {
    // The link is followed first, as for a lookup on the server: a link written again to name
    // another set is the other set's at this lookup.
    if (Outcome followed = Follow(); !followed.ok()) {
      return followed.status;
    }
    // Counted a few at a time, so that the sessions of a busy set do not all write one counter
    // at each lookup.
    constexpr std::uint64_t kCountEvery = 32;
    if (++uncounted_ == kCountEvery) {
      copy_->Counted(uncounted_);
      uncounted_ = 0;
    }
    if (Status status = kStatusSuccess; copy_->Find(key, record, status)) {
      return status;
    }
  }
  return Read([&](Clock::time_point deadline,
                  Clock::time_point quickBy) { return Search(key, record, deadline, quickBy); },
              nullptr, copy_ != nullptr);
}

Outcome PostgresFile::Search(const Key& key, Record& record, Clock::time_point deadline,
                             Clock::time_point quickBy) {
  const Parameter parameters[] = {
      {.bytes = setIdParameter_},
      {.bytes = {reinterpret_cast<const char*>(key.data()), key.size()}}};
  Result found;
  if (Outcome outcome = connection_->Run(format::kSearch, parameters, deadline, &found, quickBy);
      !outcome.ok()) {
    return outcome;
  }
  if (PQntuples(found.get()) == 0) {
    return Failed(kStatusKeyNotFound);
  }
  // The row is checked, and its key against the search's: a row whose key column was changed
  // is on the wrong side of the search.
  if (CheckRow(found.get(), 0) != RowDamage::kIntact ||
      std::memcmp(PQgetvalue(found.get(), 0, format::kKeyColumn), key.data(), kKeyLength) > 0) {
    return Failed(kStatusFileCorrupt);
  }
  std::memcpy(record.data(), PQgetvalue(found.get(), 0, format::kRecordColumn), kRecordLength);
  return {};
}

Status PostgresFile::Count(std::uint64_t& count) {
  return Read(
      [&](Clock::time_point deadline, Clock::time_point) { return CountRecords(count, deadline); });
}

Outcome PostgresFile::CountRecords(std::uint64_t& count, Clock::time_point deadline) {
  const Parameter parameters[] = {{.bytes = setIdParameter_}};
  Result counted;
  if (Outcome outcome = connection_->Run(format::kCount, parameters, deadline, &counted);
      !outcome.ok()) {
    return outcome;
  }
  // Row 0 is read without a test of the row count, so kCount must give a row for an empty set too.
  count = static_cast<std::uint64_t>(ReadInt8(counted.get(), 0, 0));
  return {};
}

Status PostgresFile::LastUpdate(UpdateNote& note) {
  return Read(
      [&](Clock::time_point deadline, Clock::time_point) { return ReadUpdate(note, deadline); });
}

Outcome PostgresFile::ReadUpdate(UpdateNote& note, Clock::time_point deadline) {
  const Parameter parameters[] = {{.bytes = setIdParameter_}};
  Result read;
  if (Outcome outcome = connection_->Run(format::kReadUpdate, parameters, deadline, &read);
      !outcome.ok()) {
    return outcome;
  }
  // Cleared first, so a set with no update recorded, shown by a null in column 0, returns success
  // with known still false. A missing row is different: the set itself is gone.
  note = {};
  if (PQntuples(read.get()) != 1) {
    return SetGone(link_.set);
  }
  if (PQgetisnull(read.get(), 0, 0) == 0) {
    note.known = true;
    // The 1 is what WriteInTransaction stores for a replacing write; it stores 0 for an adding
    // one. The two must change together.
    note.replaced = ReadInt4(read.get(), 0, 0) == 1;
    note.unixSeconds = ReadInt8(read.get(), 0, 1);
    note.records = static_cast<std::uint64_t>(ReadInt8(read.get(), 0, 2));
  }
  return {};
}

Outcome PostgresFile::ScanRows(const std::function<bool(const PGresult*, int)>& row,
                               Clock::time_point deadline) {
  const Parameter set[] = {{.bytes = setIdParameter_}};
  Outcome outcome = connection_->Run(format::kBeginRead, {}, deadline);
  if (outcome.ok()) {
    outcome = connection_->Run(format::kOpenScan, set, deadline);
  }
  bool more = true;
  while (outcome.ok() && more) {
    Result batch;
    outcome = connection_->Run(format::kFetchScan, {}, deadline, &batch);
    const int rows = outcome.ok() ? PQntuples(batch.get()) : 0;
    for (int i = 0; i < rows && more; ++i) {
      more = row(batch.get(), i);
    }
    more = more && rows == format::kScanBatch;
  }
  if (outcome.ok()) {
    return connection_->Run(format::kCommit, {}, deadline);
  }
  if (connection_->Usable()) {
    connection_->Run(format::kRollback, {}, Deadline());
  }
  return outcome;
}

Status PostgresFile::Scan(const std::function<bool(const Record&)>& visit) {
  bool visited = false;
  return Read(
      [&](Clock::time_point deadline, Clock::time_point) {
        Status damage = kStatusSuccess;
        Record record{};
        Outcome outcome = ScanRows(
            [&](const PGresult* result, int row) {
              if (CheckRow(result, row) != RowDamage::kIntact) {
                damage = kStatusFileCorrupt;
                return false;
              }
              std::memcpy(record.data(), PQgetvalue(result, row, format::kRecordColumn),
                          kRecordLength);
              visited = true;
              return visit(record);
            },
            deadline);
        return outcome.ok() && damage != kStatusSuccess ? Failed(damage) : outcome;
      },
      &visited);
}

Status PostgresFile::Check(const std::function<void(const std::string&)>& problem,
                           std::uint64_t& records) {
  bool reported = false;
  return Read(
      [&](Clock::time_point deadline, Clock::time_point) {
        records = 0;
        const Parameter set[] = {{.bytes = setIdParameter_}};
        Result definition;
        Outcome outcome = connection_->Run(format::kReadDefinition, set, deadline, &definition);
        if (!outcome.ok()) {
          return outcome;
        }
        if (PQntuples(definition.get()) != 1) {
          return SetGone(link_.set);
        }
        if (!Supported(DefinitionOf(definition.get()))) {
          reported = true;
          problem("the set's definition is not the one forecast files have");
        }
        return ScanRows(
            [&](const PGresult* result, int row) {
              ++records;
              if (const RowDamage damage = CheckRow(result, row); damage != RowDamage::kIntact) {
                reported = true;
                problem(DescribeDamage(result, row, damage));
              }
              return true;
            },
            deadline);
      },
      &reported);
}

Outcome PostgresFile::Write(std::span<const Record* const> records, bool replace,
                            std::size_t& failedIndex,
                            const std::function<void(std::size_t)>& progress) {
  const std::size_t repeated = FirstRepeated(records);
  if (repeated < records.size() && replace) {
    failedIndex = repeated;
    return Failed(kStatusDuplicateKey);
  }
  // One bound for the whole write, and the wait for another writer besides.
  Clock::time_point deadline = Deadline();
  bool fresh = false;
  if (Outcome ready = Ready(deadline, fresh, true); !ready.ok()) {
    return ready;
  }
  if (repeated < records.size()) {
    // A key the set holds may come before the repeated one.
    std::size_t taken = records.size();
    if (Outcome outcome = FindTaken(records.first(repeated), taken, deadline); !outcome.ok()) {
      return outcome;
    }
    failedIndex = std::min(taken, repeated);
    return Failed(kStatusDuplicateKey);
  }
  // Writes are never run again: one that failed may have committed before the answer was lost.
  Outcome outcome = connection_->Run(format::kBegin, {}, deadline);
  if (outcome.ok()) {
    outcome = WriteInTransaction(records, replace, failedIndex, progress, deadline);
  }
  if (outcome.ok()) {
    outcome = connection_->Run(format::kCommit, {}, deadline);
  } else if (connection_->Usable()) {
    connection_->Run(format::kRollback, {}, Deadline());
  }
  return outcome;
}

Outcome PostgresFile::WriteInTransaction(std::span<const Record* const> records, bool replace,
                                         std::size_t& failedIndex,
                                         const std::function<void(std::size_t)>& progress,
                                         Clock::time_point& deadline) {
  const Parameter set[] = {{.bytes = setIdParameter_}};
  // The transaction's statements may run as long as the wait for the lock and the limit after
  // it: a writer that waits for another is told so by lock_timeout, not statement_timeout.
  const std::string lockWait = std::to_string(kLockWaitLimit.count());
  const std::string statementLimit = std::to_string((kLockWaitLimit + limits_.answerLimit).count());
  const Parameter wait[] = {{.bytes = lockWait, .binary = false},
                            {.bytes = statementLimit, .binary = false}};
  Outcome outcome = connection_->Run(format::kLockWait, wait, deadline);
  Result locked;
  if (outcome.ok()) {
    // Another writer's lock may be waited for up to kLockWaitLimit more, and the server says
    // so within it; the time waited for it is not counted against the write.
    const Clock::time_point lockFrom = Clock::now();
    outcome = connection_->Run(format::kLockSet, set, deadline + kLockWaitLimit, &locked);
    deadline += Clock::now() - lockFrom;
  }
  if (outcome.status == kStatusFileLocked) {
    return Failed(kStatusFileLocked, "another program is writing the forecast set \"" + link_.set +
                                         "\" and kept it for " +
                                         std::to_string(kLockWaitLimit.count()) + " ms");
  }
  if (outcome.ok() && PQntuples(locked.get()) != 1) {
    return SetGone(link_.set);
  }
  if (outcome.ok() && replace) {
    outcome = connection_->Run(format::kDeleteRecords, set, deadline);
  }
  if (outcome.ok() && !replace) {
    outcome = connection_->Run(format::kSavepoint, {}, deadline);
  }
  if (outcome.ok()) {
    outcome = connection_->Run(format::kCopyRecords, {}, deadline);
  }
  std::string piece;
  bool first = true;
  std::size_t sent = 0;
  while (outcome.ok() && (first || sent < records.size())) {
    const std::size_t rows = std::min(kCopyRows, records.size() - sent);
    piece.clear();
    format::CopyRows(setId_, records.subspan(sent, rows), first, sent + rows == records.size(),
                     piece);
    outcome = connection_->SendCopy(piece, deadline);
    first = false;
    const std::size_t before = sent;
    sent += rows;
    if (progress && sent < records.size() && sent / kProgressEvery != before / kProgressEvery) {
      progress(sent);
    }
  }
  if (outcome.ok()) {
    outcome = connection_->EndCopy(deadline);
  }
  if (outcome.status == kStatusDuplicateKey && !replace && connection_->Usable()) {
    outcome = connection_->Run(format::kUndoToSavepoint, {}, deadline);
    std::size_t taken = records.size();
    if (outcome.ok()) {
      outcome = FindTaken(records, taken, deadline);
    }
    if (outcome.ok()) {
      failedIndex = taken;
      outcome = Failed(kStatusDuplicateKey);
    }
    return outcome;
  }
  if (outcome.ok()) {
    const std::string kind = Int4(replace ? 1 : 0);
    const std::string stored = Int8(static_cast<std::int64_t>(records.size()));
    const Parameter note[] = {{.bytes = setIdParameter_}, {.bytes = kind}, {.bytes = stored}};
    outcome = connection_->Run(format::kNoteUpdate, note, deadline);
  }
  if (outcome.ok()) {
    // Delivered at the commit, to every daemon that keeps a copy of a set of this database.
    outcome = connection_->Run(format::kNotifyUpdate, set, deadline);
  }
  if (outcome.ok() && progress) {
    progress(records.size());
  }
  return outcome;
}

Outcome PostgresFile::FindTaken(std::span<const Record* const> records, std::size_t& failedIndex,
                                Clock::time_point deadline) {
  failedIndex = records.size();
  if (records.empty()) {
    return {};
  }
  const std::string keys = format::KeyArray(records);
  const Parameter parameters[] = {{.bytes = setIdParameter_}, {.bytes = keys}};
  Result taken;
  if (Outcome outcome = connection_->Run(format::kTakenKeys, parameters, deadline, &taken);
      !outcome.ok()) {
    return outcome;
  }
  std::vector<Key> held(static_cast<std::size_t>(PQntuples(taken.get())));
  for (std::size_t i = 0; i < held.size(); ++i) {
    std::memcpy(held[i].data(), PQgetvalue(taken.get(), static_cast<int>(i), 0), kKeyLength);
  }
  std::sort(held.begin(), held.end());
  for (std::size_t i = 0; i < records.size(); ++i) {
    Key key;
    std::memcpy(key.data(), records[i]->data(), kKeyLength);
    if (std::binary_search(held.begin(), held.end(), key)) {
      failedIndex = i;
      break;
    }
  }
  return {};
}

}  // namespace recordmanager::postgresql
