#include "recordmanager/testing/power_loss_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "recordmanager/testing/pass_through_vfs.h"

namespace recordmanager::testing {

namespace {

constexpr const char* kName = "recordmanager-power-loss";

// A write or a truncation made since the file's last sync.
struct Change {
  bool truncation = false;
  std::int64_t offset = 0;  // where the write begins, or the size the file is cut to
  std::string bytes;        // what the write writes
};

// What the disk is sure to hold of a file, and what has been done to it since.
struct TrackedFile {
  std::string synced;
  std::vector<Change> unsynced;
};

struct State {
  std::mutex mutex;  // guards everything below
  std::map<std::string, TrackedFile> files;
  std::uint64_t syncs = 0;
  std::uint64_t armed = 0;
  PowerLoss loss = PowerLoss::kDrop;
  bool lost = false;
};

State& Shared() {
  static State state;
  return state;
}

void Apply(const Change& change, std::string& contents) {
  const auto offset = static_cast<std::size_t>(change.offset);
  if (change.truncation) {
    contents.resize(offset);
    return;
  }
  if (contents.size() < offset + change.bytes.size()) {
    contents.resize(offset + change.bytes.size());
  }
  std::copy(change.bytes.begin(), change.bytes.end(), contents.begin() + change.offset);
}

// What the disk holds of `file` once the power has gone.
std::string OnDisk(const TrackedFile& file, PowerLoss loss) {
  std::string contents = file.synced;
  if (loss == PowerLoss::kDrop) {
    return contents;
  }
  const auto last = std::find_if(file.unsynced.rbegin(), file.unsynced.rend(),
                                 [](const Change& change) { return !change.truncation; });
  for (auto change = file.unsynced.begin(); change != file.unsynced.end(); ++change) {
    if (last == file.unsynced.rend() || change != std::prev(last.base())) {
      Apply(*change, contents);
      continue;
    }
    // The last write: whole up to its last sector, then half of what it wrote there.
    const std::int64_t end = change->offset + static_cast<std::int64_t>(change->bytes.size());
    const std::int64_t sector = std::max(change->offset, (end - 1) / kSectorSize * kSectorSize);
    Change torn = *change;
    torn.bytes.resize(static_cast<std::size_t>(sector - change->offset + (end - sector) / 2));
    Apply(torn, contents);
  }
  return contents;
}

// Leaves every file as the disk holds it once the power has gone. Under the mutex.
void LosePower(State& state) {
  state.lost = true;
  for (const auto& [path, file] : state.files) {
    const std::string contents = OnDisk(file, state.loss);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      continue;  // moved away behind SQLite's back since
    }
    std::size_t done = 0;
    while (done < contents.size()) {
      const ssize_t put =
          ::pwrite(fd, contents.data() + done, contents.size() - done, static_cast<off_t>(done));
      if (put <= 0) {
        break;
      }
      done += static_cast<std::size_t>(put);
    }
    [[maybe_unused]] const int cut = ::ftruncate(fd, static_cast<off_t>(contents.size()));
    ::close(fd);
  }
}

// What a file holds now on the real disk; empty for a file that is not there.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Whether `operation` reads or changes what is on the disk, which nothing does once the power
// has gone; closes, locks and shared memory are the process's own.
bool ReachesTheDisk(FileOperation operation) {
  switch (operation) {
    case FileOperation::kOpen:
    case FileOperation::kDelete:
    case FileOperation::kRead:
    case FileOperation::kFetch:
    case FileOperation::kWrite:
    case FileOperation::kTruncate:
    case FileOperation::kSync:
      return true;
    default:
      return false;
  }
}

int Before(const FileCall& call) {
  State& state = Shared();
  std::lock_guard lock(state.mutex);
  if (state.lost) {
    return ReachesTheDisk(call.operation) ? SQLITE_IOERR : SQLITE_OK;
  }
  if (call.path == nullptr) {
    return SQLITE_OK;  // a temporary file, which no power loss leaves anything of
  }
  const std::string path = call.path;
  switch (call.operation) {
    case FileOperation::kOpen:
      // A file seen for the first time is on the disk as it stands; one that has gone since
      // (deleted, or moved away behind SQLite's back) is made anew.
      if (::access(path.c_str(), F_OK) != 0) {
        state.files[path] = {};
      } else if (!state.files.contains(path)) {
        state.files[path] = {.synced = Contents(path), .unsynced = {}};
      }
      break;
    case FileOperation::kWrite:
      state.files[path].unsynced.push_back(
          {.offset = call.offset,
           .bytes = std::string(static_cast<const char*>(call.bytes),
                                static_cast<std::size_t>(call.amount))});
      break;
    case FileOperation::kTruncate:
      state.files[path].unsynced.push_back(
          {.truncation = true, .offset = call.offset, .bytes = {}});
      break;
    case FileOperation::kSync: {
      if (++state.syncs == state.armed) {
        LosePower(state);
        return SQLITE_IOERR_FSYNC;
      }
      TrackedFile& file = state.files[path];
      for (const Change& change : file.unsynced) {
        Apply(change, file.synced);
      }
      file.unsynced.clear();
      break;
    }
    case FileOperation::kDelete:
      state.files.erase(path);
      break;
    default:
      break;  // reads, closes, locks and shared memory change nothing on the disk
  }
  return SQLITE_OK;
}

void Register() {
  RegisterPassThroughVfs({.name = kName, .beforeCall = Before, .syncs = false});
}

}  // namespace

const char* PowerLossVfs::Name() {
  Register();
  return kName;
}

void PowerLossVfs::Arm(std::uint64_t nth, PowerLoss loss) {
  Register();
  State& state = Shared();
  std::lock_guard lock(state.mutex);
  state.files.clear();
  state.syncs = 0;
  state.armed = nth;
  state.loss = loss;
  state.lost = false;
}

std::uint64_t PowerLossVfs::Syncs() {
  State& state = Shared();
  std::lock_guard lock(state.mutex);
  return state.syncs;
}

bool PowerLossVfs::PowerLost() {
  State& state = Shared();
  std::lock_guard lock(state.mutex);
  return state.lost;
}

}  // namespace recordmanager::testing
