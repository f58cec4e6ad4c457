// The write-ahead log (`-wal`) that a file of an earlier build may have beside it, and whether it
// belongs to the file.
//
// Earlier builds kept forecast files in SQLite's WAL mode and loaded them in place, through the
// log: a load killed after its commit, or one whose log was held by a reader, left committed
// pages in the log. Files are now only ever written whole and renamed in, with no log, so the
// logs left are those earlier builds left, and nothing adds to them. SQLite would replay such a
// log into whatever file bears its name (a file copied or moved in since), and needs a log index
// (`-shm`) beside the file to read it, so a place the reader may write. So SQLite never opens
// one: the reader reads the log's committed frames itself, as SQLite's recovery does (this
// header), and reads the file through them (log_overlay.h) only when the log is the file's own.
//
// Earlier builds stamped the file's header with a new random state (the header's user version)
// at every commit, and each load first committed the state the file already had, which put it in
// the log as well: a log belongs to the file when the state in the file's own header is one of
// the states whose first page the log holds. A file copied in from elsewhere carries a state of
// its own, which the log does not hold.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "recordmanager/contract/outcome.h"

namespace recordmanager {

// What a log holds up to its last commit, as SQLite's recovery finds it: the frames of its
// current generation whose checksums hold, up to the last that ends a transaction.
struct LogFrames {
  std::uint32_t pageSize = 0;
  std::uint32_t pages = 0;  // the database's size in pages at the last commit
  std::size_t frames = 0;   // the committed frames
  // The state of each committed image of the database's first page, in the log's order.
  std::vector<std::uint32_t> states;
  // Where in the log the last committed image of each page begins (its page bytes, past the
  // frame's header).
  std::unordered_map<std::uint32_t, std::uint64_t> latest;
};

// Reads a log from its bytes; a log that is empty, cut short or not a log has no frames.
LogFrames ReadLogFrames(std::span<const std::uint8_t> log);

// The same from the log file at `path`. A missing file has no frames.
Outcome ReadLogFramesFromFile(const std::string& path, LogFrames& frames);

// The state a database's header holds (its first 100 bytes, or what there is of them).
std::uint32_t FileState(std::span<const std::uint8_t> header);

// Whether a database's header (its first 100 bytes) says it is in WAL mode: a file of an
// earlier build, whose log may hold committed pages.
bool InWalMode(std::span<const std::uint8_t> header);

enum class LogOwner {
  kNothing,  // nothing committed: nothing would be replayed
  kFile,     // the log belongs to the file
  kUnknown,  // frames that stamp no state (a log written before the stamps): taken as the file's
  kOther,    // the log belongs to another file: it must never be read into this one
};

LogOwner JudgeLog(std::uint32_t fileState, const LogFrames& frames);

// Where a log that belongs to another file is set aside: beside it, named so that it says what
// it is and when it was found ("DATA-wal.other-file.20261225T203015"); the `n`th other log set
// aside in the same second gets ".n" after that.
std::string SetAsideLogName(const std::string& logPath, std::int64_t unixSeconds, int n = 0);

// Renames the log at `logPath` to the first of those names that is free, never over another
// file.
Outcome SetLogAside(const std::string& logPath, std::int64_t unixSeconds);

}  // namespace recordmanager
