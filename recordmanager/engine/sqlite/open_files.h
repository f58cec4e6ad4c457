// The forecast files this process holds open through SQLite, by their real path.
//
// SQLite shares what it knows of a file among all the connections of a process that open the
// same file, its log index above all: a connection opened on a path must never meet one still
// open on the file that path named before (moved away by a new file moved into place), nor one
// that uses a log about to be set aside. So every connection is listed here, and one about to
// open a path first disconnects those: each call on a connection holds its `use` lock, which a
// drain takes (without waiting on a busy call while holding the list) to close it in between
// calls; the connection's owner opens it afresh at its next call.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "recordmanager/contract/outcome.h"

namespace recordmanager {

// What tells one file from another at a path, and a file from itself changed in place.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  nlink_t links = 0;

  bool SameFile(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
  // The same file, not written, truncated, linked or renamed since.
  bool Unchanged(const FileIdentity& other) const;
};

// The identity of the file `path` names (symbolic links followed).
Outcome IdentityOf(const std::string& path, FileIdentity& identity);
FileIdentity IdentityFromStat(const struct stat& info);

// One open connection, as the list sees it.
class HeldFile {
 public:
  virtual ~HeldFile() = default;
  // Held by every call on the connection and by a drain.
  std::mutex use;
  // Whether the connection is open; cleared (before anything else waits) when it closes.
  std::atomic<bool> connected{false};
  // The identity the connection was opened on. Written under `use` before `connected` is set.
  FileIdentity identity;
  // Closes the connection without touching the file; called under `use`.
  virtual void Disconnect() = 0;
};

namespace openfiles {

void Add(const std::string& realPath, HeldFile* file);
void Remove(const std::string& realPath, HeldFile* file);

// Closes every connection on `realPath` but `self` for which `which(its identity)` is true,
// waiting for each busy one to finish its call, up to `wait` in all. False when one was still
// busy then (it is left open).
bool Drain(const std::string& realPath, const HeldFile* self,
           const std::function<bool(const FileIdentity&)>& which, std::chrono::milliseconds wait);

// Held while a connection is opened, so that opening, draining and setting a log aside happen
// for one path at a time. A connection's owner never waits for it while its connection is open.
std::mutex& OpeningLock();

}  // namespace openfiles

}  // namespace recordmanager
