// The resident record manager: listens on the per-user socket and serves every connection as a
// session on its own thread, so that a slow or stalled client holds up nobody else.
//
// Unloading: an unload request (Butil -stop) ends its own session and makes the daemon unload
// once no other session is open; a Stop ends the caller's session and unloads when it was the
// last one. Then it leaves: it removes its socket, so that a loader started now loads a new
// daemon, serves every connection that reached its queue before the socket went, and Run
// returns once none is left.
//
// Idle unload: once no session has been open for the idle time, the daemon leaves the same
// way, so that a record manager whose viewers ended without their quit path (a signal) does not
// stay resident. It waits for that in one timed poll, never by waking to look.
//
// A loader whose check (a status request of its own kind) was answered that the daemon serves
// has told the program that ran it (its parent) that the record manager is loaded: the daemon
// does not leave, by either way, before that program has connected or ended, or kLoaderHold
// has passed.
//
// Status: a status request as the first frame of a connection is answered before the session
// reads anything else: who the daemon is, since when, of which version, whether it serves or is
// leaving, and how many other sessions are open. A connection refused for want of room is told
// so by a status answer before it is hung up on.
//
// Descriptors: the number of sessions is capped by what the descriptor limit leaves room for,
// and a connection beyond the cap is hung up on at once. Should the daemon run out of
// descriptors all the same, a spare one held for the purpose lets it take the waiting
// connection and hang up on it, so that its client is told at once and the queue never stays
// full of a connection that makes poll return over and over.
//
// A connection that has sent part of a frame and then nothing for the partial-frame limit is
// hung up on, so that it cannot hold a session for ever; one that waits between frames keeps it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "recordmanager/contract/outcome.h"
#include "recordmanager/contract/protocol.h"
#include "recordmanager/engine/storage_engine.h"

namespace recordmanager {

// The most sessions open at once, however many descriptors there are.
inline constexpr std::size_t kMaxSessions = 1024;
// Descriptors the daemon holds whatever its sessions: the standard streams, the listening
// socket, the wake-up pipe, the spare, and room for what SQLite opens of its own.
inline constexpr std::size_t kDaemonDescriptors = 16;
// Descriptors one session holds with a forecast file open: its connection, and the database,
// its write-ahead log and the log's shared-memory index.
inline constexpr std::size_t kDescriptorsPerSession = 4;

// How many sessions a descriptor limit leaves room for: at least one, at most kMaxSessions.
std::size_t SessionCap(std::uint64_t descriptorLimit);

// Raises the soft limit on open descriptors to the hard one, as far as the system lets it.
void RaiseDescriptorLimit();

// How long a leaving daemon keeps taking connections from its queue after its socket went, for
// a client that found the socket just before: its connection may reach the queue a moment later.
inline constexpr std::chrono::milliseconds kLeavingLinger{100};
// The longest a daemon stays for the program of a loader it answered (see above).
inline constexpr std::chrono::milliseconds kLoaderHold{5000};

// How long a connection may leave a frame unfinished before it is hung up on.
inline constexpr std::chrono::milliseconds kPartialFrameLimit{10000};

// How long the daemon stays loaded with no session open, unless RECORD_MANAGER_IDLE_SECONDS
// says otherwise.
inline constexpr std::chrono::seconds kDefaultIdleUnload{900};
// The longest idle time taken; a larger value counts as this (some 68 years).
inline constexpr std::chrono::seconds kMaxIdleUnload{2147483647};

// The idle time that a value of RECORD_MANAGER_IDLE_SECONDS asks for: a positive whole number
// of seconds written in decimal digits alone. Anything else (unset, empty, zero, a sign, a
// blank, a fraction) gives the default.
std::chrono::seconds IdleUnloadTime(const char* value);

class Server {
 public:
  // `directory` is the per-user directory (checked by Listen); `engine` outlives the server.
  // `idleUnload` is how long the server stays loaded with no session open. The session cap
  // comes from the soft descriptor limit at construction.
  Server(std::string directory, StorageEngine& engine,
         std::chrono::milliseconds idleUnload = kDefaultIdleUnload,
         std::chrono::milliseconds partialFrameLimit = kPartialFrameLimit);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Checks the directory (creating it when missing), replaces a stale socket and listens.
  // Fails, its detail saying why, when the directory is refused, another daemon answers there,
  // or the socket cannot be made.
  Outcome Listen();

  // Serves until unloaded or shut down; then every session has ended and the socket is gone.
  // `beforeItLeaves`, when given, runs on Run's thread each time Run is about to leave, just
  // before its last look at the queue: a test's way to have a connection reach it then.
  void Run(const std::function<void()>& beforeItLeaves = {});

  // Ends Run from any thread, or from a signal handler (it only writes to a pipe): every
  // session is cut off.
  void Shutdown();

 private:
  struct SessionThread {
    int fd = -1;
    std::thread thread;
    bool finished = false;
  };
  // A program whose loader was answered, which the daemon stays for.
  struct Holder {
    pid_t pid = 0;
    int processFd = -1;  // readable once the process has ended; -1 where there is none
    std::chrono::steady_clock::time_point until;
  };
  // A connection's whole life: its status request, if it begins with one, then its session.
  void ServeConnection(SessionThread* self);
  // Answers a status request that `fd` begins with; false (nothing read) when it begins with
  // something else or ends first.
  bool AnswerStatusRequest(int fd);
  // The status answer as the daemon stands, for a connection that is one of `sessions` open.
  // Under mutex_.
  void EncodeStatus(DaemonState state, std::size_t sessions, std::vector<std::uint8_t>& frame);
  // Refuses a connection for want of room: its client is told so, then hung up on.
  void RefuseForWantOfRoom(int fd);
  void ServeSession(SessionThread* self);
  // False when no connection can be taken for want of descriptors or memory: the server then
  // leaves the queue alone for a moment, or until a session ends.
  bool Accept();
  void ReapFinished();
  void Wake();
  std::uint16_t AssignProcessId();
  // The poll timeout until the idle unload is due: -1 while a session is open. Under mutex_.
  int IdleWaitMs() const;
  // Starts leaving: the socket is removed (if it is still this daemon's) and no new client can
  // find the daemon. Under mutex_.
  void BeginLeaving();
  // The poll timeout until leaving is due (0: due now), as the sessions, the idle time, an
  // unload request and the holders have it. Under mutex_.
  int LeaveWaitMs() const;
  // Holds the daemon for the program that ran the loader at the other end of `fd`. Under mutex_.
  void HoldForLoadersProgram(int fd);
  // Lets go of the holders that have connected (`connected`, 0 for none), ended or run out.
  // Under mutex_; on Run's thread only, which alone closes their descriptors.
  void ReleaseHolders(pid_t connected);
  void RemoveSocketIfOurs();
  // True when a connection waits in the listening socket's queue.
  bool ConnectionWaiting() const;

  std::string directory_;
  std::string socketPath_;
  StorageEngine& engine_;
  uid_t uid_;
  int listenFd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  int spareFd_ = -1;  // given up for a moment to hang up on a connection when out of descriptors
  dev_t socketDevice_ = 0;
  ino_t socketInode_ = 0;
  std::chrono::milliseconds idleUnload_;
  int partialFrameLimitMs_;
  std::size_t maxSessions_;
  std::int64_t startedAt_;  // seconds since 1970, for the status answer

  std::atomic<bool> shutdownRequested_ = false;
  static_assert(std::atomic<bool>::is_always_lock_free, "Shutdown is called from signal handlers");

  std::mutex mutex_;  // guards everything below
  std::list<SessionThread> sessions_;
  std::size_t openSessions_ = 0;
  // Of those, the sessions already answered their last call (a Stop, an unload) and winding up:
  // not counted as programs using the record manager, so that a caller told its session ended
  // is never counted by the next one.
  std::size_t endingSessions_ = 0;
  std::chrono::steady_clock::time_point idleSince_;  // when the last session ended
  bool unloadRequested_ = false;
  bool unloading_ = false;
  bool leaving_ = false;
  std::chrono::steady_clock::time_point leftAt_;  // when the socket was removed
  std::list<Holder> holders_;
  std::set<std::uint16_t> processIds_;
  std::uint16_t nextProcessId_ = 1;
};

}  // namespace recordmanager
