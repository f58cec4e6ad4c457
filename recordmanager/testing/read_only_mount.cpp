/*
 * Mounts over a directory for an object's lifetime, with errors kept as text instead of thrown.
 * The base constructor first gives the calling thread a private mount namespace; a derived
 * constructor mounts only if that left failure_ empty, and sets it when its own mount fails. The
 * destructor reads the same string to tell whether there is a mount to undo.
 */
#include "recordmanager/testing/read_only_mount.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace recordmanager::testing {

namespace {

std::string Failed(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Enters the thread's own mount namespace, once, in which no mount is shared with the system's:
// empty when done, else why not.
std::string EnterPrivateNamespace() {
  thread_local const std::string failure = [] {
    if (::geteuid() != 0) {
      return std::string("mounting takes root");
    }
    if (::unshare(CLONE_NEWNS) != 0) {
      return Failed("unshare(CLONE_NEWNS)");
    }
    // The new namespace starts with the old propagation, so a shared mount would still pass
    // changes on to the system's; MS_REC covers the mounts below / too.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return Failed("making the mounts private");
    }
    return std::string();
  }();
  return failure;
}

}  // namespace

ScopedMount::ScopedMount(const std::string& directory)
    : directory_(directory), failure_(EnterPrivateNamespace()) {}

ScopedMount::~ScopedMount() {
  if (mounted()) {
    ::umount2(directory_.c_str(), MNT_DETACH);
  }
}

ReadOnlyMount::ReadOnlyMount(const std::string& directory) : ScopedMount(directory) {
  if (!mounted()) {
    return;
  }
  if (::mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    failure_ = Failed("mount --bind " + directory);
    return;
  }
  // Linux ignores MS_RDONLY while making a bind, so a second call, a remount, sets it.
  if (::mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
      0) {
    failure_ = Failed("mount -o remount,bind,ro " + directory);
    ::umount2(directory.c_str(), MNT_DETACH);
  }
}

TmpfsMount::TmpfsMount(const std::string& directory, const std::string& options)
    : ScopedMount(directory) {
  if (mounted() && ::mount("tmpfs", directory.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    failure_ = Failed("mount -t tmpfs -o " + options + " " + directory);
  }
}

}  // namespace recordmanager::testing
