// The storage engine on a PostgreSQL server: a forecast file is a link (engine/link) that names
// a set of records in a database, so that the viewers of many hosts read the one set an
// administrator loads. The server's schema and every statement are in server_format.h.
#pragma once

#include <chrono>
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

// Files are links (engine/link): Open reads the link at the path, connects to its server and
// finds its set; Create is refused (kStatusInvalidOperation: links are made with AttachSet).
// Safe to use from several threads, each with its own files.
std::unique_ptr<StorageEngine> MakePostgresEngine(ServerLimits limits = {});

// Makes the link's set on its server when it is missing (and the tables when the database has
// none); `created` says whether it made it.
Outcome AttachSet(const link::Link& link, const ServerLimits& limits, bool& created);

}  // namespace recordmanager
