// The storage engine over SQLite: a forecast file is one SQLite database, never written where it
// is read: readers hold the file they opened, and every change is a whole new file renamed over
// it (new_file.h), which their next call sees.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "recordmanager/engine/storage_engine.h"

namespace recordmanager {

// The engine over SQLite. Safe to use from several threads, each with its own files. `vfs` names
// the SQLite VFS that its files go through (registered beforehand); empty is SQLite's default.
std::unique_ptr<StorageEngine> MakeSqliteEngine(std::string vfs = {});

// The status for an SQLite result code (and the system errno SQLite saw, for failures to open):
// the one place that looks at SQLite's result codes.
Status StatusFromSqlite(int resultCode, int systemErrno);

}  // namespace recordmanager
