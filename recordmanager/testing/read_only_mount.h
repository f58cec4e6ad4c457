// Mounts for tests that need a file system to refuse: a directory made read-only where it is (a
// read-only bind mount of it onto itself), and a small tmpfs that runs out of space or inodes.
// Mounting takes root. The mounts are made in a mount namespace of the test's own, entered at
// the first one, so that nothing outside the test sees them and a test that dies leaves none
// behind. A namespace belongs to a thread: the thread that mounts, and the threads and
// processes it starts afterwards, see the mount; make it before starting a daemon or a program
// that must see it. Each mount is undone at the end; `mounted()` is false when it could not be
// made, and `failure()` then says why (for GTEST_SKIP).
#pragma once

#include <string>

namespace recordmanager::testing {

// What both mounts share: the place, why it could not be mounted, and the unmount at the end.
class ScopedMount {
 public:
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

  bool mounted() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }

 protected:
  explicit ScopedMount(const std::string& directory);
  ~ScopedMount();

  std::string directory_;
  std::string failure_;  // empty once mounted
};

class ReadOnlyMount : public ScopedMount {
 public:
  // Makes `directory` (which stays in place, with what it holds) read-only.
  explicit ReadOnlyMount(const std::string& directory);
};

class TmpfsMount : public ScopedMount {
 public:
  // Mounts an empty tmpfs on `directory` with `options` as mount -o takes them
  // ("size=1m,nr_inodes=8": the tmpfs's root directory takes one of the inodes).
  TmpfsMount(const std::string& directory, const std::string& options);
};

}  // namespace recordmanager::testing
