// Butil, the record manager's utility: makes, fills, dumps and describes forecast files and asks
// the record manager to unload. It works on files directly through the storage engine; SQLite's
// locking keeps that safe beside a running daemon.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recordmanager/storage_engine.h"

namespace recordmanager {

// Runs Butil with its arguments (without the program name) and returns the exit code: 0 on
// success, 1 when the command failed (nothing changed), 2 for a bad command line.
// `showProgress` turns on the progress line of a large load (Butil's main passes whether
// standard error is a terminal).
int RunButil(std::span<const std::string> arguments, StorageEngine& engine, std::ostream& out,
             std::ostream& err, bool showProgress);

// Splits a text into records: one 96-character record a line, ended by LF or CRLF (the last
// line may lack its end). `records` point into `text`, one a line in order. False with `error`
// naming the first bad line ("line 3: ...").
bool ParseRecordLines(std::string_view text, std::vector<const Record*>& records,
                      std::string& error);

}  // namespace recordmanager
