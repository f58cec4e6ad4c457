// The daemon's main: what the process the loader starts runs once it has detached.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "recordmanager/engine/storage_engine.h"

namespace recordmanager {

// Makes the storage engine the daemon serves its files through, in the daemon's own process.
using EngineMaker = std::function<std::unique_ptr<StorageEngine>()>;

// Listens in the user's `directory`, tells the loader through `ready` ("R" once it listens, or
// "E" and the reason it cannot), then serves until it unloads or a SIGTERM or SIGINT shuts it
// down. 0 once it has served, 1 when it could not listen.
int RunDaemon(const std::string& directory, int ready, const EngineMaker& makeEngine);

}  // namespace recordmanager
