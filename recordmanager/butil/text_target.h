// Where a text that Butil writes goes: a file written whole or not at all.
#pragma once

#include <sys/types.h>

#include <string>

#include "recordmanager/contract/outcome.h"

namespace recordmanager::butil {

// Where a text goes (-save's text, -link's link), written the way shell redirection and `sort -o`
// write: what is not a regular file (a device, a FIFO, a terminal) as a stream; a symbolic link
// followed; a file of several names in place, so that every name sees the text; any other file
// through a temporary file beside it, with the old file's mode and owner, synced, then renamed
// over it and the directory synced, so that the old text or the new is there, never a part; a
// new file the same way, with mode 0666 less the umask. Until Commit, the temporary file is
// removed at the end.
class TextTarget {
 public:
  TextTarget() = default;
  TextTarget(const TextTarget&) = delete;
  TextTarget& operator=(const TextTarget&) = delete;
  ~TextTarget();

  // Opens the target of `path` for writing.
  Outcome Open(const std::string& path);

  int fd() const { return fd_; }

  // Makes what was written the target's.
  Outcome Commit();

 private:
  Outcome OpenInPlace();

  // A new file beside the target, named after it, of `mode` less the umask.
  Outcome MakeTemporary(mode_t mode);

  void Discard();

  std::string path_;       // the file written, its links followed
  std::string temporary_;  // the file written in its place, until it is renamed over it
  int fd_ = -1;
  bool synced_ = false;  // a regular file, synced before it counts as written
};

}  // namespace recordmanager::butil
