// One forecast set on its server, open through a link: for this folder's sources alone.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "recordmanager/engine/link/link_file.h"
#include "recordmanager/engine/postgresql/postgres_engine.h"
#include "recordmanager/engine/postgresql/server_connection.h"
#include "recordmanager/engine/postgresql/set_copy.h"
#include "recordmanager/engine/storage_engine.h"

namespace recordmanager::postgresql {

// The link file as a stat of its path saw it: a link written again (by rename) is another file.
struct LinkIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  bool operator==(const LinkIdentity& other) const;
};

class PostgresFile final : public StorageFile {
 public:
  // `copies`, when given (files opened for read-only use on an engine that keeps copies): the
  // lookups are answered from the copy of the link's set while it is current (set_copy.h).
  PostgresFile(std::string path, ServerLimits limits,
               std::shared_ptr<CopyRegistry> copies = nullptr)
      : path_(std::move(path)), limits_(limits), copies_(std::move(copies)) {}

  // Reads the link, connects to its server and finds its set.
  Outcome Open();

  const FileDefinition& Definition() const override { return definition_; }

  Status GetLessThanOrEqual(const Key& key, Record& record) override;

  // Whether the next lookup would be answered from a copy (for tests that wait for one).
  bool AnswersFromCopy() const { return copy_ != nullptr && copy_->Current(); }

  // Nothing to let go: no call leaves a transaction open, and the server's snapshots need no
  // reader to leave.
  void Idle() override {}

  Status Count(std::uint64_t& count) override;
  Status Scan(const std::function<bool(const Record&)>& visit) override;
  Outcome InsertAll(std::span<const Record* const> records, std::size_t& failedIndex,
                    const std::function<void(std::size_t)>& progress) override {
    return Write(records, false, failedIndex, progress);
  }
  Outcome ReplaceAll(std::span<const Record* const> records, std::size_t& failedIndex,
                     const std::function<void(std::size_t)>& progress) override {
    return Write(records, true, failedIndex, progress);
  }
  Status LastUpdate(UpdateNote& note) override;
  // The set's definition, then every record of the set as the reads check it, in one snapshot.
  Status Check(const std::function<void(const std::string&)>& problem,
               std::uint64_t& records) override;

 private:
  // The link read again when the path names another link than it did: a new connection (and
  // copy) for another server or set, whose set is found at the next call to the server.
  Outcome Follow();

  // The connection as the next call needs it, by `deadline`: the link followed (unless
  // `followed` already in this call) and its set found again when it names another; a
  // connection made when there is none, or (`look`: a write, which is never run twice) when the
  // one there is turns out broken at a look that does not wait. `fresh` says whether it was made
  // in this call.
  Outcome Ready(Clock::time_point deadline, bool& fresh, bool look, bool followed = false);

  // Finds the set of the link on the connection: its id and its definition.
  Outcome FindSet(Clock::time_point deadline);

  // Runs a read, `body(deadline, quickBy)` (quickBy for a statement a working server answers at
  // once, see Connection::Run): once more, on a new connection, when the connection it ran on
  // was lost or its host hung, unless it was made in this call or the read had given something
  // to its caller (`given`, when set).
  template <typename Body>
  Status Read(const Body& body, const bool* given = nullptr, bool followed = false);

  Outcome Search(const Key& key, Record& record, Clock::time_point deadline,
                 Clock::time_point quickBy);
  Outcome CountRecords(std::uint64_t& count, Clock::time_point deadline);
  Outcome ReadUpdate(UpdateNote& note, Clock::time_point deadline);
  // Reads every record in key order, in one snapshot, kScanBatch at a time, by `deadline`:
  // `row` is called with each row's result and row number, until it returns false.
  Outcome ScanRows(const std::function<bool(const PGresult*, int)>& row,
                   Clock::time_point deadline);

  Outcome Write(std::span<const Record* const> records, bool replace, std::size_t& failedIndex,
                const std::function<void(std::size_t)>& progress);
  // The write's statements in its transaction, by `deadline`, which the wait for another
  // writer's lock moves on by as long as it took.
  Outcome WriteInTransaction(std::span<const Record* const> records, bool replace,
                             std::size_t& failedIndex,
                             const std::function<void(std::size_t)>& progress,
                             Clock::time_point& deadline);
  // The first of `records` (in their order) whose key the set holds, on a load whose COPY met a
  // taken key.
  Outcome FindTaken(std::span<const Record* const> records, std::size_t& failedIndex,
                    Clock::time_point deadline);

  Clock::time_point Deadline() const { return Clock::now() + limits_.answerLimit; }

  const std::string path_;
  const ServerLimits limits_;
  const std::shared_ptr<CopyRegistry> copies_;
  std::shared_ptr<SetCopy> copy_;  // the copy of link_'s set, with copies_
  std::uint64_t uncounted_ = 0;    // lookups not yet counted in copy_
  link::Link link_;
  LinkIdentity identity_;
  std::unique_ptr<Connection> connection_;
  bool found_ = false;  // whether setId_ and definition_ are those of link_'s set
  std::int32_t setId_ = 0;
  std::string setIdParameter_;  // setId_ as a binary parameter
  FileDefinition definition_;
};

// The definition in a row of kFindSet, kReadDefinition or kLookAtSet, and whether this system
// supports it.
FileDefinition DefinitionOf(const PGresult* result);
bool Supported(const FileDefinition& definition);

// What can be wrong with a row a read of records gave, its columns those of format.h: the
// record is not 96 bytes long, does not begin with the row's key (of 12 bytes), or does not
// match its checksum.
enum class RowDamage { kIntact, kLength, kKey, kChecksum };
RowDamage CheckRow(const PGresult* result, int row);

}  // namespace recordmanager::postgresql
