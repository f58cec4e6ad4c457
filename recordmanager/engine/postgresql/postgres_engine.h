// The storage engine on a PostgreSQL server: a forecast file is a link (engine/link) that names
// a set of records in a database, so that the viewers of many hosts read the one set an
// administrator loads. The server's schema and every statement are in server_format.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "recordmanager/contract/outcome.h"
#include "recordmanager/engine/link/link_file.h"
#include "recordmanager/engine/storage_engine.h"

namespace recordmanager {

struct ServerLimits {
  // The longest one call of a file waits for its server, a reconnection and the one retry
  // included, whatever the server sends or fails to send: a scan, a check and a write have it
  // for all their steps together; a writer may wait kLockWaitLimit more for another writer of
  // the same set. The daemon keeps the default, Butil passes a longer one for its loads.
  std::chrono::milliseconds answerLimit{5000};
  // How long one host of the link's string may take to let a connection through when the
  // string sets no connect_timeout, and to answer a search on a connection made before the
  // call: a host that takes longer counts as hung, and the call goes on to the next host (see
  // server_connection.h). Short enough that the daemon's answerLimit leaves time for another.
  std::chrono::milliseconds hostLimit{2000};
};

// Copies of sets kept in memory for the lookups of files opened for read-only use (the daemon's),
// so that a lookup on a busy link is answered without a round trip to its server (set_copy.h has
// the whole design). A set is copied once its files look it up at least `busyLookups` times a
// second (0: from its first open), and let go after `letGoAfter` under that rate.
struct CopySettings {
  bool keep = false;  // whether the engine keeps copies at all
  // The most records a copy holds (about 100 bytes each): a larger set is read from its server.
  std::size_t mostRecords = std::size_t{1} << 20;
  std::uint64_t busyLookups = 100;
  std::chrono::milliseconds letGoAfter{std::chrono::minutes(1)};
  // How often the copy looks at its set's row for a change that sent no notification; also
  // how often the set's rate of lookups is taken.
  std::chrono::milliseconds lookEvery{1000};
  // How old a copy may grow before it is read again whole, whatever the looks found: the bound
  // for a change that neither notifies nor touches the set's row (records changed by hand).
  std::chrono::milliseconds readAgainAfter{std::chrono::minutes(10)};
};

// The daemon's copies.
inline constexpr CopySettings kResidentCopies{.keep = true};

// Files are links (engine/link): Open reads the link at the path, connects to its server and
// finds its set; Create is refused (kStatusInvalidOperation: links are made with AttachSet).
// Safe to use from several threads, each with its own files.
std::unique_ptr<StorageEngine> MakePostgresEngine(ServerLimits limits = {},
                                                  CopySettings copies = {});

// Makes the link's set on its server when it is missing (and the tables when the database has
// none); `created` says whether it made it.
Outcome AttachSet(const link::Link& link, const ServerLimits& limits, bool& created);

}  // namespace recordmanager
