#include "recordmanager/testing/fault_vfs.h"

#include <sqlite3.h>

#include <atomic>

#include "recordmanager/testing/pass_through_vfs.h"

namespace recordmanager::testing {

namespace {

constexpr const char* kName = "recordmanager-fault";

std::atomic<std::uint64_t> operations{0};
std::atomic<std::uint64_t> armed{0};
std::atomic<bool> fired{false};
std::atomic<Fault> armedFault{Fault::kIoError};

// Counts one operation; the error it must fail with, or SQLITE_OK.
int Count(int ioError) {
  const std::uint64_t number = ++operations;
  if (number != armed.load()) {
    return SQLITE_OK;
  }
  fired = true;
  return armedFault.load() == Fault::kDiskFull ? SQLITE_FULL : ioError;
}

// Reads (a page read through the memory map is a read like any other), writes, truncations
// and syncs are counted; everything else goes through.
int Before(FileOperation operation) {
  switch (operation) {
    case FileOperation::kRead:
    case FileOperation::kFetch:
      return Count(SQLITE_IOERR_READ);
    case FileOperation::kWrite:
      return Count(SQLITE_IOERR_WRITE);
    case FileOperation::kTruncate:
      return Count(SQLITE_IOERR_TRUNCATE);
    case FileOperation::kSync:
      return Count(SQLITE_IOERR_FSYNC);
    case FileOperation::kOpen:
    case FileOperation::kDelete:
    case FileOperation::kClose:
    case FileOperation::kLock:
    case FileOperation::kUnlock:
    case FileOperation::kShmMap:
    case FileOperation::kShmLock:
    case FileOperation::kShmBarrier:
    case FileOperation::kShmUnmap:
      break;
  }
  return SQLITE_OK;
}

// A sync is counted but not made: no test loses power, and on a disk each one takes
// milliseconds, hundreds of times over in a test that fails every operation in turn.
void Register() {
  RegisterPassThroughVfs({.name = kName, .before = Before, .syncs = false});
}

}  // namespace

const char* FaultVfs::Name() {
  Register();
  return kName;
}

void FaultVfs::Arm(std::uint64_t nth, Fault fault) {
  Register();
  armed = 0;
  fired = false;
  armedFault = fault;
  operations = 0;
  armed = nth;
}

void FaultVfs::Disarm() {
  armed = 0;
}

std::uint64_t FaultVfs::Operations() {
  return operations.load();
}

bool FaultVfs::Fired() {
  return fired.load();
}

}  // namespace recordmanager::testing
