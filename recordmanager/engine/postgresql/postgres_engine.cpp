#include "recordmanager/engine/postgresql/postgres_engine.h"

#include "recordmanager/engine/postgresql/postgres_file.h"
#include "recordmanager/engine/postgresql/server_connection.h"
#include "recordmanager/engine/postgresql/server_format.h"

namespace recordmanager {

namespace {

using postgresql::Clock;
using postgresql::Connection;
using postgresql::Parameter;
using postgresql::Result;
namespace format = postgresql::format;

class PostgresEngine final : public StorageEngine {
 public:
  PostgresEngine(ServerLimits limits, CopySettings copies)
      : limits_(limits),
        copies_(copies.keep ? std::make_shared<postgresql::CopyRegistry>(limits, copies)
                            : nullptr) {}

  Status Create(const std::string& /*path*/) override { return kStatusInvalidOperation; }

  Outcome Open(const std::string& path, OpenMode mode,
               std::unique_ptr<StorageFile>& file) override {
    file.reset();
    // Only lookups are answered from copies, and only for the daemon's files: Butil's
    // maintenance reads the server as it is.
    auto opened = std::make_unique<postgresql::PostgresFile>(
        path, limits_, mode == OpenMode::kReadOnlyUse ? copies_ : nullptr);
    Outcome outcome = opened->Open();
    if (outcome.ok()) {
      file = std::move(opened);
    }
    return outcome;
  }

 private:
  const ServerLimits limits_;
  const std::shared_ptr<postgresql::CopyRegistry> copies_;
};

// The tables when the database has none, then the set when it is missing, in one transaction
// under the attachment's lock.
Outcome AttachInTransaction(Connection& connection, const link::Link& link,
                            Clock::time_point& deadline, bool& created) {
  // Another attachment holding the lock is waited for as a writer waits for another writer:
  // kLockWaitLimit, which the server says within.
  const std::string lockWait = std::to_string(kLockWaitLimit.count());
  const std::string statementLimit =
      std::to_string((kLockWaitLimit + connection.limits().answerLimit).count());
  const Parameter wait[] = {{.bytes = lockWait, .binary = false},
                            {.bytes = statementLimit, .binary = false}};
  const std::string lock = postgresql::Int8(format::kAttachLock);
  const Parameter lockParameters[] = {{.bytes = lock}};
  Outcome outcome = connection.Run(format::kLockWait, wait, deadline);
  if (outcome.ok()) {
    const Clock::time_point lockFrom = Clock::now();
    outcome = connection.Run(format::kLockAttach, lockParameters, deadline + kLockWaitLimit);
    deadline += Clock::now() - lockFrom;  // the wait for the lock is not the server's slowness
  }
  if (outcome.status == kStatusFileLocked) {
    return Failed(kStatusFileLocked,
                  "another program is attaching a set to this database and kept its lock for " +
                      std::to_string(kLockWaitLimit.count()) + " ms");
  }
  Result exist;
  if (outcome.ok()) {
    outcome = connection.Run(format::kTablesExist, {}, deadline, &exist);
  }
  // Made only when missing: a role that may not create tables can still attach to a set.
  if (outcome.ok() && !postgresql::ReadBool(exist.get(), 0, 0)) {
    outcome = connection.Run(format::kCreateSets, {}, deadline);
    if (outcome.ok()) {
      outcome = connection.Run(format::kCreateRecords, {}, deadline);
    }
  }
  Result added;
  const Parameter name[] = {{.bytes = link.set, .binary = false}};
  if (outcome.ok()) {
    outcome = connection.Run(format::kAddSet, name, deadline, &added);
  }
  if (outcome.ok()) {
    created = std::string_view(PQcmdTuples(added.get())) == "1";
  }
  return outcome;
}

}  // namespace

std::unique_ptr<StorageEngine> MakePostgresEngine(ServerLimits limits, CopySettings copies) {
  return std::make_unique<PostgresEngine>(limits, copies);
}

Outcome AttachSet(const link::Link& link, const ServerLimits& limits, bool& created) {
  created = false;
  if (const std::string problem = link::LinkProblem(link); !problem.empty()) {
    return Failed(kStatusInvalidOperation, problem);
  }
  Connection connection(link.conninfo, limits);
  Clock::time_point deadline = Clock::now() + limits.answerLimit;
  Outcome outcome = connection.Connect(deadline);
  if (outcome.ok()) {
    outcome = connection.Run(format::kBegin, {}, deadline);
  }
  if (outcome.ok()) {
    outcome = AttachInTransaction(connection, link, deadline, created);
    if (outcome.ok()) {
      outcome = connection.Run(format::kCommit, {}, deadline);
    }
  }
  if (!outcome.ok()) {
    created = false;
  }
  return outcome;
}

}  // namespace recordmanager
