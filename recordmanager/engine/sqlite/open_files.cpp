/*
 * Keeps one process-wide table from real path to open connections and closes those a caller's test
 * picks out. Entries are found by exact path string, so adding and removing must use the same one.
 * A drain sweeps a path's entries repeatedly, releasing the table between sweeps, until none is
 * busy or time runs out.
 */
#include "recordmanager/engine/sqlite/open_files.h"

#include <cerrno>
#include <map>
#include <thread>
#include <vector>

#include "recordmanager/contract/status.h"

namespace recordmanager {

namespace {

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

struct List {
  std::mutex mutex;
  // Pointers are not owned: an entry must be removed before its connection is destroyed, or a
  // drain would follow a dangling pointer.
  std::multimap<std::string, HeldFile*> files;
};

List& TheList() {
  static List list;
  return list;
}

}  // namespace

bool FileIdentity::Unchanged(const FileIdentity& other) const {
  // Setting a file's modification time back still moves its change time, so both are compared.
  return SameFile(other) && size == other.size && SameTime(modified, other.modified) &&
         SameTime(changed, other.changed) && links == other.links;
}

FileIdentity IdentityFromStat(const struct stat& info) {
  return {.device = info.st_dev,
          .inode = info.st_ino,
          .size = info.st_size,
          .modified = info.st_mtim,
          .changed = info.st_ctim,
          .links = info.st_nlink};
}

Outcome IdentityOf(const std::string& path, FileIdentity& identity) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return SystemFailure(errno);
  }
  identity = IdentityFromStat(info);
  return {};
}

namespace openfiles {

void Add(const std::string& realPath, HeldFile* file) {
  List& list = TheList();
  std::lock_guard lock(list.mutex);
  list.files.emplace(realPath, file);
}

void Remove(const std::string& realPath, HeldFile* file) {
  List& list = TheList();
  std::lock_guard lock(list.mutex);
  for (auto [at, end] = list.files.equal_range(realPath); at != end; ++at) {
    // Matching the pointer leaves other connections on the same path listed.
    if (at->second == file) {
      list.files.erase(at);
      return;
    }
  }
}

bool Drain(const std::string& realPath, const HeldFile* self,
           const std::function<bool(const FileIdentity&)>& which, std::chrono::milliseconds wait) {
  List& list = TheList();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    bool busy = false;
    {
      std::lock_guard lock(list.mutex);
      for (auto [at, end] = list.files.equal_range(realPath); at != end; ++at) {
        HeldFile* file = at->second;
        if (file == self || !file->connected.load()) {
          continue;
        }
        // A connection in the middle of a call is never waited for here: its owner may itself
        // be on its way to this list.
        std::unique_lock use(file->use, std::try_to_lock);
        // The identity can't be read without the lock, so a busy connection counts whatever its
        // identity.
        if (!use.owns_lock()) {
          busy = true;
          continue;
        }
        // Checked again because the connection may have closed before the lock was taken.
        if (file->connected.load() && which(file->identity)) {
          file->Disconnect();
        }
      }
    }
    if (!busy) {
      return true;
    }
    // Tested after a sweep, so a `wait` of 0 still gets one full pass.
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::mutex& OpeningLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace openfiles

}  // namespace recordmanager
