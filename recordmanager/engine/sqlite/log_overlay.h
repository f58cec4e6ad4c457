// A file of an earlier build read through its own log (log_owner.h) without SQLite's log
// machinery: an SQLite VFS over another that gives a database's reads the last committed image
// of each page the log holds, and the database's size at the log's last commit. A connection on
// it is read-only and immutable (it takes no lock, keeps no log index, writes nothing beside the
// file), so the file is read exactly as SQLite would read it with its log replayed, by anyone who
// may read the file and the log.
#pragma once

#include <memory>
#include <string>

#include "recordmanager/engine/sqlite/log_owner.h"

namespace recordmanager::sqlite {

// A log's committed frames, offered to the connections opened on its file while this lives.
class LogOverlay {
 public:
  LogOverlay(std::string logPath, LogFrames frames);
  ~LogOverlay();
  LogOverlay(const LogOverlay&) = delete;
  LogOverlay& operator=(const LogOverlay&) = delete;

  // The name of the VFS (registered over `baseVfs` on first use; empty is SQLite's default) and
  // the URI parameters that open a connection on this overlay.
  static const char* Vfs(const std::string& baseVfs);
  std::string UriParameters() const;

  const std::string& logPath() const { return logPath_; }
  const LogFrames& frames() const { return frames_; }

 private:
  const std::string logPath_;
  const LogFrames frames_;
  std::uint64_t id_ = 0;
};

}  // namespace recordmanager::sqlite
