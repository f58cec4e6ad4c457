// The resident record manager: listens on the per-user socket and serves every connection as a
// session on its own thread, so that a slow or stalled client holds up nobody else.
//
// Unloading: an unload request (Butil -stop) ends its own session and makes the daemon unload
// once no other session is open; a Stop ends the caller's session and unloads when it was the
// last one. Either way the daemon stops accepting, removes its socket and Run returns.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "recordmanager/storage_engine.h"

namespace recordmanager {

inline constexpr std::size_t kMaxSessions = 1024;
// A session that has had no call for this long is idle: its files let go of their snapshots.
inline constexpr int kIdleAfterMs = 50;

class Server {
 public:
  // `directory` is the per-user directory (checked by Listen); `engine` outlives the server.
  Server(std::string directory, StorageEngine& engine);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Checks the directory (creating it when missing), replaces a stale socket and listens.
  // False with `error` set when the directory is refused, another daemon answers there, or the
  // socket cannot be made.
  bool Listen(std::string& error);

  // Serves until unloaded or shut down; then every session has ended and the socket is gone.
  void Run();

  // Ends Run from any thread, or from a signal handler (it only writes to a pipe): every
  // session is cut off.
  void Shutdown();

  const std::string& SocketPath() const { return socketPath_; }

 private:
  struct SessionThread {
    int fd = -1;
    std::thread thread;
    bool finished = false;
  };
  void ServeSession(SessionThread* self);
  void Accept();
  void ReapFinished();
  void Wake();
  std::uint16_t AssignProcessId();

  std::string directory_;
  std::string socketPath_;
  StorageEngine& engine_;
  uid_t uid_;
  int listenFd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  dev_t socketDevice_ = 0;
  ino_t socketInode_ = 0;

  std::atomic<bool> shutdownRequested_ = false;
  static_assert(std::atomic<bool>::is_always_lock_free, "Shutdown is called from signal handlers");

  std::mutex mutex_;  // guards everything below
  std::list<SessionThread> sessions_;
  std::size_t openSessions_ = 0;
  bool unloadRequested_ = false;
  bool unloading_ = false;
  std::set<std::uint16_t> processIds_;
  std::uint16_t nextProcessId_ = 1;
};

}  // namespace recordmanager
