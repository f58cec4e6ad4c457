#include "recordmanager/daemon/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "dossupport/program_version.h"
#include "recordmanager/contract/protocol.h"
#include "recordmanager/daemon/session.h"
#include "recordmanager/transport/socket_io.h"
#include "recordmanager/transport/user_directory.h"

namespace recordmanager {

namespace {

// How long accepting pauses when no descriptor could be had for a waiting connection.
constexpr int kAcceptPauseMs = 100;

// The soft limit on open descriptors; kMaxSessions' worth when it cannot be read.
std::uint64_t CurrentDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return kDaemonDescriptors + kMaxSessions * kDescriptorsPerSession;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

int OpenSpare() {
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// The parent of process `pid`, from /proc; 0 when it cannot be told.
pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  // "pid (name) state ppid ...", where the name may hold anything but ends at the last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  return fields >> state >> parent ? parent : 0;
}

// A descriptor that becomes readable when process `pid` ends, or -1.
int OpenProcessFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

std::size_t SessionCap(std::uint64_t descriptorLimit) {
  if (descriptorLimit <= kDaemonDescriptors + kDescriptorsPerSession) {
    return 1;
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(
      (descriptorLimit - kDaemonDescriptors) / kDescriptorsPerSession, kMaxSessions));
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::chrono::seconds IdleUnloadTime(const char* value) {
  if (value == nullptr || *value == '\0') {
    return kDefaultIdleUnload;
  }
  std::chrono::seconds::rep seconds = 0;
  for (const char* c = value; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') {
      return kDefaultIdleUnload;
    }
    seconds =
        std::min<std::chrono::seconds::rep>(seconds * 10 + (*c - '0'), kMaxIdleUnload.count());
  }
  return seconds == 0 ? kDefaultIdleUnload : std::chrono::seconds(seconds);
}

Server::Server(std::string directory, StorageEngine& engine, std::chrono::milliseconds idleUnload,
               std::chrono::milliseconds partialFrameLimit)
    : directory_(std::move(directory)),
      socketPath_(directory_ + "/" + std::string(kSocketName)),
      engine_(engine),
      uid_(::getuid()),
      idleUnload_(std::min<std::chrono::milliseconds>(idleUnload, kMaxIdleUnload)),
      partialFrameLimitMs_(static_cast<int>(
          std::clamp<std::chrono::milliseconds::rep>(partialFrameLimit.count(), 1, INT_MAX))),
      maxSessions_(SessionCap(CurrentDescriptorLimit())),
      startedAt_(std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count()) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
  }
  spareFd_ = OpenSpare();
}

Server::~Server() {
  for (Holder& holder : holders_) {
    CloseFd(holder.processFd);
  }
  CloseFd(spareFd_);
  CloseFd(listenFd_);
  CloseFd(wakeRead_);
  CloseFd(wakeWrite_);
}

Outcome Server::Listen() {
  if (wakeRead_ < 0) {
    return Failed(kStatusInternalError, "cannot make a pipe");
  }
  if (Outcome check = CheckUserDirectory(directory_, uid_, true); !check.ok()) {
    return check;
  }
  int probe = -1;
  switch (ConnectToSocket(socketPath_, probe)) {
    case ConnectResult::kConnected:
      CloseFd(probe);
      return Failed(kStatusFileExists, "a record manager is already running at " + socketPath_);
    case ConnectResult::kNoDaemon:
      // Nothing answers: whatever is left at the path is stale.
      ::unlink(socketPath_.c_str());
      break;
    case ConnectResult::kError:
      break;
  }
  if (Outcome listening = ListenOnSocket(socketPath_, listenFd_); !listening.ok()) {
    return listening;
  }
  struct stat info {};
  if (::lstat(socketPath_.c_str(), &info) == 0) {
    socketDevice_ = info.st_dev;
    socketInode_ = info.st_ino;
  }
  return {};
}

void Server::Wake() {
  const char byte = 1;
  // A full pipe already holds a wake-up; nothing more is needed.
  [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &byte, 1);
}

void Server::Shutdown() {
  shutdownRequested_ = true;
  Wake();
}

std::uint16_t Server::AssignProcessId() {
  // Identifiers are unique among open sessions and never 0 (0 means "none held yet").
  while (nextProcessId_ == 0 || processIds_.count(nextProcessId_) != 0) {
    ++nextProcessId_;
  }
  const std::uint16_t id = nextProcessId_++;
  processIds_.insert(id);
  return id;
}

int Server::IdleWaitMs() const {
  if (openSessions_ > 0) {
    return -1;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(idleSince_ + idleUnload_ -
                                                                 std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

void Server::RemoveSocketIfOurs() {
  // Only if it is still ours, never a newer daemon's.
  struct stat info {};
  if (::lstat(socketPath_.c_str(), &info) == 0 && info.st_dev == socketDevice_ &&
      info.st_ino == socketInode_) {
    ::unlink(socketPath_.c_str());
  }
}

void Server::BeginLeaving() {
  leaving_ = true;
  leftAt_ = std::chrono::steady_clock::now();
  RemoveSocketIfOurs();
}

bool Server::ConnectionWaiting() const {
  pollfd entry{listenFd_, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

int Server::LeaveWaitMs() const {
  if (leaving_ || openSessions_ > 0) {
    return -1;
  }
  const auto now = std::chrono::steady_clock::now();
  int due = unloadRequested_ ? 0 : IdleWaitMs();
  for (const Holder& holder : holders_) {
    // Not before the holder is let go; an earlier end or connection wakes the poll.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(holder.until - now);
    due = std::max(due, static_cast<int>(
                            std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX)));
  }
  return due;
}

void Server::HoldForLoadersProgram(int fd) {
  uid_t uid = 0;
  pid_t loader = 0;
  const pid_t program = PeerCredentials(fd, uid, loader) ? ParentOf(loader) : 0;
  if (program <= 1) {
    return;  // run by nothing that could connect after it
  }
  holders_.push_back(
      {program, OpenProcessFd(program), std::chrono::steady_clock::now() + kLoaderHold});
}

void Server::ReleaseHolders(pid_t connected) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = holders_.begin(); it != holders_.end();) {
    pollfd ended{it->processFd, POLLIN, 0};
    const bool gone = it->processFd >= 0 && ::poll(&ended, 1, 0) == 1;
    if (it->pid == connected || gone || now >= it->until) {
      CloseFd(it->processFd);
      it = holders_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::Run(const std::function<void()>& beforeItLeaves) {
  bool shutdown = false;
  {
    std::lock_guard lock(mutex_);
    idleSince_ = std::chrono::steady_clock::now();
  }
  bool acceptPaused = false;
  std::vector<pollfd> entries;
  while (true) {
    int timeout = -1;
    entries.clear();
    {
      std::lock_guard lock(mutex_);
      ReleaseHolders(0);
      if (!leaving_) {
        timeout = LeaveWaitMs();
        if (timeout == 0) {
          BeginLeaving();
        }
      }
      if (leaving_ && openSessions_ == 0) {
        // Nobody left to serve but what may still reach the queue.
        const auto linger = std::chrono::ceil<std::chrono::milliseconds>(
            leftAt_ + kLeavingLinger - std::chrono::steady_clock::now());
        if (linger.count() <= 0) {
          if (beforeItLeaves) {
            beforeItLeaves();
          }
          if (!ConnectionWaiting()) {
            break;
          }
        }
        timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(linger.count(), 0));
      } else if (leaving_) {
        timeout = -1;
      }
      for (const Holder& holder : holders_) {
        if (holder.processFd >= 0) {
          entries.push_back({holder.processFd, POLLIN, 0});
        }
      }
    }
    if (spareFd_ < 0) {
      spareFd_ = OpenSpare();
    }
    // While paused the queue is left out of the poll (a negative descriptor is skipped): a
    // connection that cannot be taken would make it return at once.
    if (acceptPaused) {
      timeout = timeout < 0 ? kAcceptPauseMs : std::min(timeout, kAcceptPauseMs);
    }
    entries.insert(entries.begin(),
                   {{acceptPaused ? -1 : listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}});
    acceptPaused = false;
    // A wait that runs out is looked at again at the top: leaving may be due (a wait longer
    // than INT_MAX ms comes back early and waits again).
    const int ready = ::poll(entries.data(), entries.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if ((entries[1].revents & POLLIN) != 0) {
      char drain[64];
      while (::read(wakeRead_, drain, sizeof(drain)) > 0) {
      }
      if (shutdownRequested_) {
        shutdown = true;
        break;
      }
    }
    ReapFinished();
    if ((entries[0].revents & POLLIN) != 0) {
      acceptPaused = !Accept();
    }
  }
  {
    std::lock_guard lock(mutex_);
    unloading_ = true;
    leaving_ = true;
    if (shutdown) {
      for (SessionThread& session : sessions_) {
        ::shutdown(session.fd, SHUT_RDWR);
      }
    }
    for (Holder& holder : holders_) {
      CloseFd(holder.processFd);
    }
    holders_.clear();
  }
  CloseFd(listenFd_);
  listenFd_ = -1;
  RemoveSocketIfOurs();
  for (SessionThread& session : sessions_) {
    if (session.thread.joinable()) {
      session.thread.join();
    }
    CloseFd(session.fd);
  }
  sessions_.clear();
}

void Server::ReapFinished() {
  std::list<SessionThread> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      auto next = std::next(it);
      if (it->finished) {
        finished.splice(finished.end(), sessions_, it);
      }
      it = next;
    }
  }
  for (SessionThread& session : finished) {
    session.thread.join();
    CloseFd(session.fd);
  }
}

void Server::EncodeStatus(DaemonState state, std::size_t sessions,
                          std::vector<std::uint8_t>& frame) {
  const StatusAnswer answer{
      .protocol = kProtocolVersion,
      .state = leaving_ ? DaemonState::kLeaving : state,
      .pid = static_cast<std::uint32_t>(::getpid()),
      .startedAt = startedAt_,
      .othersOpen = static_cast<std::uint16_t>(std::min<std::size_t>(sessions - 1, 0xffff)),
      .build = std::string(dossupport::kProgramVersion)};
  EncodeStatusAnswer(answer, frame);
}

void Server::RefuseForWantOfRoom(int fd) {
  std::vector<std::uint8_t> frame;
  {
    std::lock_guard lock(mutex_);
    EncodeStatus(DaemonState::kFull, openSessions_ + 1, frame);
  }
  // A fresh connection's buffer takes the answer at once; nothing waits for it.
  [[maybe_unused]] const ssize_t sent =
      ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  CloseFd(fd);
}

bool Server::Accept() {
  const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == EMFILE || error == ENFILE) {
      // Out of descriptors: the spare makes room to take the connection and hang up on it, so
      // that its client sees the end at once instead of waiting in the queue.
      if (spareFd_ >= 0) {
        CloseFd(spareFd_);
        const int refused = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (refused >= 0) {
          RefuseForWantOfRoom(refused);
        }
        spareFd_ = OpenSpare();
        // Another thread may have taken the descriptor given up in between.
        return refused >= 0;
      }
      return false;
    }
    return error != ENOBUFS && error != ENOMEM;
  }
  uid_t peerUid = 0;
  pid_t peerPid = 0;
  // Only the user's own programs may use the user's record manager.
  if (!PeerCredentials(fd, peerUid, peerPid) || peerUid != uid_) {
    CloseFd(fd);
    return true;
  }
  bool threadMade = true;
  {
    std::lock_guard lock(mutex_);
    // A loader's program that connects is no longer waited for.
    ReleaseHolders(peerPid);
    // A connection taken while leaving found the socket before it went: it is served like any
    // other, and the daemon stays until it ends.
    if (openSessions_ < maxSessions_) {
      SessionThread& session = sessions_.emplace_back();
      session.fd = fd;
      try {
        session.thread = std::thread([this, &session] { ServeConnection(&session); });
        ++openSessions_;
        return true;
      } catch (const std::system_error&) {
        // No thread to be had: this client is refused like one beyond the cap.
        sessions_.pop_back();
        threadMade = false;
      }
    }
  }
  // Beyond the cap the client is told and hung up on: it sees the record manager as not loaded.
  RefuseForWantOfRoom(fd);
  return threadMade;
}

bool Server::AnswerStatusRequest(int fd) {
  pollfd entry{fd, POLLIN, 0};
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
  // Looked at without being taken, so that anything else is the session's to read. A status
  // request is sent in one piece, so it arrives whole.
  std::array<std::uint8_t, kFixedRequestSize> head{};
  bool loader = false;
  if (::recv(fd, head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT) !=
          static_cast<ssize_t>(head.size()) ||
      !IsStatusRequest(head, loader)) {
    return false;
  }
  [[maybe_unused]] const ssize_t taken = ::recv(fd, head.data(), head.size(), MSG_DONTWAIT);
  std::vector<std::uint8_t> frame;
  {
    std::lock_guard lock(mutex_);
    EncodeStatus(DaemonState::kServing, openSessions_ - endingSessions_, frame);
    if (loader && !leaving_) {
      HoldForLoadersProgram(fd);
    }
  }
  if (loader) {
    Wake();  // Run has a process to watch
  }
  return SendAll(fd, frame);
}

void Server::ServeConnection(SessionThread* self) {
  AnswerStatusRequest(self->fd);
  ServeSession(self);
}

void Server::ServeSession(SessionThread* self) {
  const int fd = self->fd;
  std::uint16_t processId = 0;
  bool stopped = false;
  bool ending = false;
  {
    Session session(engine_);
    // A frame left unfinished ends the session (as kMalformed) once the limit passes.
    FrameReader reader(partialFrameLimitMs_);
    std::span<const std::uint8_t> payload;
    std::vector<std::uint8_t> frame;
    CallView call;
    ReplyView reply;
    // While calls come back to back the session's files keep what speeds up the next one; once
    // none has come for a moment they let it go. An idle session then looks again once in a
    // while, so that it lets go of a file that was replaced meanwhile (another program that
    // sets the old file's log aside waits for that).
    bool idle = !reader.SetWaitTimeout(fd, kIdleAfterMs);
    for (;;) {
      const FrameRead read = reader.Next(fd, payload);
      if (read == FrameRead::kIdle) {
        session.Idle();
        if (!idle) {
          idle = true;
          reader.SetWaitTimeout(fd, kIdleLookMs);
        }
        continue;
      }
      if (read != FrameRead::kFrame) {
        break;
      }
      if (idle) {
        idle = !reader.SetWaitTimeout(fd, kIdleAfterMs);
      }
      FrameKind kind{};
      if (!DecodeRequest(payload, kind, call)) {
        break;  // a malformed frame ends this session only
      }
      bool endSession = false;
      if (kind == FrameKind::kUnload) {
        reply = {};
        {
          std::lock_guard lock(mutex_);
          unloadRequested_ = true;
          // Tells the caller how many other sessions the unload waits for.
          reply.dataLength = static_cast<std::uint16_t>(
              std::min<std::size_t>(openSessions_ - endingSessions_ - 1, 0xffff));
        }
        endSession = true;
      } else {
        endSession = session.Handle(call, reply);
        stopped = endSession;
      }
      if (processId == 0 || endSession) {
        std::lock_guard lock(mutex_);
        if (processId == 0) {
          processId = AssignProcessId();
        }
        // Counted as ending before the caller can hear it ended.
        if (endSession && !ending) {
          ending = true;
          ++endingSessions_;
        }
      }
      reply.processId = processId;
      EncodeReply(reply, frame);
      if (!SendAllOrWait(fd, frame, [&] { session.Idle(); }) || endSession) {
        break;
      }
    }
    // The client sees the end at once; the descriptor is closed when the thread is joined.
    ::shutdown(fd, SHUT_RDWR);
  }
  std::lock_guard lock(mutex_);
  processIds_.erase(processId);
  --openSessions_;
  if (ending) {
    --endingSessions_;
  }
  // A Stop while other sessions are open stands as a request to unload, as Butil -stop does:
  // sessions that end without a Stop of their own (a client that died) must not keep the
  // record manager loaded, nor may the order in which their ends are seen matter.
  if (stopped) {
    unloadRequested_ = true;
  }
  if (openSessions_ == 0 && unloadRequested_) {
    unloading_ = true;
  }
  if (openSessions_ == 0) {
    idleSince_ = std::chrono::steady_clock::now();
  }
  self->finished = true;
  Wake();
}

}  // namespace recordmanager
