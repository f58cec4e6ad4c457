// Whether the write-ahead log found beside a forecast file belongs to it.
//
// SQLite replays a database's log (the `-wal` file beside it) into whatever file now bears the
// database's name: a log left by a killed program beside a file that was then copied or moved
// into place would write another file's pages into it. Nothing in SQLite's log names the file
// it belongs to, so every transaction our writers commit stamps the file's header with a new
// random state (the header's user version), and each load first commits the state the file
// already has, which puts it in the log as well: a log belongs to the file when the state in the
// file's own header is one of the states whose first page the log holds. A file copied in from
// elsewhere carries a state of its own, which the log does not hold.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "recordmanager/contract/outcome.h"

namespace recordmanager {

// What a log holds, as far as the question needs: its current frames, and the state of each
// image of the database's first page among them.
struct LogStates {
  std::size_t frames = 0;
  std::vector<std::uint32_t> states;
};

// Reads the frames of a log from its bytes (a log that is empty, cut short or not a log has no
// frames). Frames of an earlier generation of the log, which SQLite ignores, are not counted.
LogStates ReadLogStates(std::span<const std::uint8_t> log);

// The same, from the log file at `path`, read from its start. A missing file has no frames.
Outcome ReadLogStatesFromFile(const std::string& path, LogStates& states);

// The state a database's header holds (its first 100 bytes, or what there is of them).
std::uint32_t FileState(std::span<const std::uint8_t> header);

enum class LogOwner {
  kNothing,  // no frames: nothing would be replayed
  kFile,     // the log belongs to the file
  kUnknown,  // frames that stamp no state (a log written before the stamps): taken as the file's
  kOther,    // the log belongs to another file: it must never be replayed into this one
};

LogOwner JudgeLog(std::uint32_t fileState, const LogStates& states);

// Where a log that belongs to another file is set aside: beside it, named so that it says what
// it is and when it was found ("DATA-wal.other-file.20261225T203015"); the `n`th other log set
// aside in the same second gets ".n" after that.
std::string SetAsideLogName(const std::string& logPath, std::int64_t unixSeconds, int n = 0);

// Renames the log at `logPath` to the first of those names that is free, never over another
// file.
Outcome SetLogAside(const std::string& logPath, std::int64_t unixSeconds);

}  // namespace recordmanager
