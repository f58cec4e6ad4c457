// The engine that the daemon and Butil run on: a data file that is a link goes to the engine of
// links (a set on a database server), any other file to the engine of files, so that one user's
// links and SQLite files are served side by side.
#pragma once

#include <memory>

#include "recordmanager/engine/storage_engine.h"

namespace recordmanager {

// Open of a path that IsLinkFile (link_file.h) goes to `links`, of any other path to `files`;
// Create goes to `files`, since a link is made by writing its text, not by an engine.
std::unique_ptr<StorageEngine> MakeLinkingEngine(std::unique_ptr<StorageEngine> files,
                                                 std::unique_ptr<StorageEngine> links);

}  // namespace recordmanager
