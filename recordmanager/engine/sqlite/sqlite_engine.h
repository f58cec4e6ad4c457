// The storage engine over SQLite: a forecast file is one SQLite database in WAL mode, so that
// readers keep reading the last committed state while Butil loads new records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "recordmanager/engine/storage_engine.h"

namespace recordmanager {

// Who uses the engine. The resident record manager holds files for days while they may be
// replaced under it, so its connections never write a log into a file; a utility's may, as the
// last to close, when the file is still the one it opened.
enum class EngineUse { kUtility, kResident };

// The engine over SQLite. Safe to use from several threads, each with its own files. `vfs` names
// the SQLite VFS that its files go through (registered beforehand); empty is SQLite's default.
std::unique_ptr<StorageEngine> MakeSqliteEngine(std::string vfs = {},
                                                EngineUse use = EngineUse::kUtility);

// The status for an SQLite result code (and the system errno SQLite saw, for failures to open):
// the one place that looks at SQLite's result codes.
Status StatusFromSqlite(int resultCode, int systemErrno);

}  // namespace recordmanager
