// Test helpers: a record manager daemon in a fresh per-user directory, and forecast files made
// and filled in a test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "recordmanager/client/client.h"
#include "recordmanager/daemon/server.h"
#include "recordmanager/engine/storage_engine.h"

namespace recordmanager::testing {

// A fresh temporary directory (mode 0700), removed with everything in it at the end.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Points RECORD_MANAGER_DIR at a fresh directory for the test's lifetime (restored after).
class RecordManagerDirectory {
 public:
  RecordManagerDirectory();
  ~RecordManagerDirectory();
  const std::string& path() const { return directory_.path(); }
  std::string SocketPath() const;

 private:
  TemporaryDirectory directory_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// A daemon served on a thread of the test process, in its own RECORD_MANAGER_DIR; programs the
// test starts inherit the variable and reach it. It serves SQLite files and links (a busy link
// from a copy of its set), as Btrieve's daemon does. Stopped (every session cut off) at the end,
// unless it unloaded itself before.
class TestDaemon {
 public:
  // `idleUnload`: how long the daemon stays loaded with no session open; `partialFrameLimit`:
  // how long a connection may leave a frame unfinished.
  explicit TestDaemon(std::chrono::milliseconds idleUnload = kDefaultIdleUnload,
                      std::chrono::milliseconds partialFrameLimit = kPartialFrameLimit);
  // One that serves with `engine` instead.
  explicit TestDaemon(std::unique_ptr<StorageEngine> engine,
                      std::chrono::milliseconds idleUnload = kDefaultIdleUnload,
                      std::chrono::milliseconds partialFrameLimit = kPartialFrameLimit);
  ~TestDaemon();
  const std::string& directory() const { return directory_.path(); }
  // True once the daemon has unloaded (after Stop or an unload request).
  bool Unloaded() const;
  // Waits (up to a few seconds) for the daemon to unload; returns Unloaded().
  bool WaitUntilUnloaded() const;

 private:
  RecordManagerDirectory directory_;
  std::unique_ptr<StorageEngine> engine_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> finished_;
};

// The process of the user's daemon that answers in `directory`, as the kernel saw it when a
// connection was made now; 0 when none answers.
pid_t DaemonPid(const std::string& directory);

// A program's side of the record manager for tests and benchmarks: its own session and buffers,
// a record buffer of 96 bytes and a 12-byte search key, as the viewer sizes them.
struct Caller {
  ClientSession session;
  std::uint16_t processId = 0;
  PositionBlock position{};
  Record record{};
  Key searchKey{};
  std::uint16_t dataLength = kRecordLength;

  // One operation with `key` as its key buffer; -1 when the call could not be carried out.
  Status Call(std::int16_t operation, std::span<std::uint8_t> key);
  // Connects when not connected, and opens `name` (resolved against the current directory).
  Status Open(const std::string& name);
  // Get Less Than or Equal of the first 12 bytes of `key`.
  Status Find(std::string_view key);
  Status Close();
  // The key of the record found last.
  std::string Found() const;
};

// Waits (up to a few seconds) until process `pid`, which need not be a child of the test, has
// ended; true once it has (a zombie not reaped yet counts as ended).
bool WaitUntilEnded(pid_t pid);

// True once every thread of process `pid` has stopped (SIGSTOP stops a process's threads one
// by one after kill() has returned: until the last has stopped, one of them may still serve).
bool AllThreadsStopped(pid_t pid);

// Ends a daemon that Btrieve started in `directory` (found through its socket) and waits for
// its socket to go; for tests that run the real programs. Does nothing if none answers, or the
// one that answers is served by the test process itself.
void KillProgramDaemon(const std::string& directory);

// The user's real daemon, loaded by the program `btrieve` (Btrieve) in a RECORD_MANAGER_DIR of
// its own, and ended with the object; for tests that run the real programs.
class ProgramDaemon {
 public:
  explicit ProgramDaemon(const std::string& btrieve);
  ~ProgramDaemon();
  ProgramDaemon(const ProgramDaemon&) = delete;
  ProgramDaemon& operator=(const ProgramDaemon&) = delete;
  // The daemon's process; 0 when the loader did not load one.
  pid_t pid() const { return pid_; }
  const std::string& directory() const { return directory_.path(); }

 private:
  RecordManagerDirectory directory_;
  pid_t pid_ = 0;
};

// The i-th of 26^6 distinct 6-letter symbols, in scattered order (i times an odd number modulo
// 26^6 is a bijection): many keys that are not inserted in sorted order.
std::string ScatteredSymbol(std::size_t i);

// A 96-byte record: `key` (padded with blanks to 12 bytes) followed by `fill`.
Record MakeRecord(std::string_view key, char fill = '.');

// Pointers to each of `records` in turn, as StorageFile::InsertAll takes them.
std::vector<const Record*> PointersTo(const std::vector<Record>& records);

// Every record a scan of `file` gives, in its order; the scan's status in `status`.
std::vector<Record> ScanAll(StorageFile& file, Status& status);

// Makes a forecast file at `path` holding `records` (in any order).
void MakeForecastFile(const std::string& path, const std::vector<Record>& records);

// Makes at `path` a forecast file as earlier builds made them, in WAL mode with a state stamped
// in its header, holding `records`; with `inLog`, a load of those committed into the file's log
// and left there, as a load of those builds killed after its commit left it (or one whose log a
// reader held): the log is the file's own, and the file alone (a copy of it) lacks them. Its
// pages are `pageSize` bytes (0: SQLite's default).
void MakeEarlierBuildFile(const std::string& path, const std::vector<Record>& records,
                          const std::vector<Record>& inLog = {}, int pageSize = 0);

// The SQL that adds `record` to a forecast file of the current format, with its checksum and
// its key in the key index: what another program's connection commits, for tests that write
// to a file behind the engine's back.
std::string InsertRecordSql(const Record& record);

}  // namespace recordmanager::testing
