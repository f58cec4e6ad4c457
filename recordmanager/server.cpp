#include "recordmanager/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "recordmanager/protocol.h"
#include "recordmanager/session.h"
#include "recordmanager/socket_io.h"
#include "recordmanager/user_directory.h"

namespace recordmanager {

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

Server::Server(std::string directory, StorageEngine& engine, std::chrono::milliseconds idleUnload)
    : directory_(std::move(directory)),
      socketPath_(directory_ + "/" + std::string(kSocketName)),
      engine_(engine),
      uid_(::getuid()),
      idleUnload_(std::min<std::chrono::milliseconds>(idleUnload, kMaxIdleUnload)) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
  }
}

Server::~Server() {
  CloseFd(listenFd_);
  CloseFd(wakeRead_);
  CloseFd(wakeWrite_);
}

bool Server::Listen(std::string& error) {
  if (wakeRead_ < 0) {
    error = "cannot make a pipe";
    return false;
  }
  const DirectoryCheck check = CheckUserDirectory(directory_, uid_, true);
  if (check != DirectoryCheck::kUsable) {
    error = DescribeDirectoryCheck(check, directory_);
    return false;
  }
  int probe = -1;
  switch (ConnectToSocket(socketPath_, probe)) {
    case ConnectResult::kConnected:
      CloseFd(probe);
      error = "a record manager is already running at " + socketPath_;
      return false;
    case ConnectResult::kNoDaemon:
      // Nothing answers: whatever is left at the path is stale.
      ::unlink(socketPath_.c_str());
      break;
    case ConnectResult::kError:
      break;
  }
  if (!ListenOnSocket(socketPath_, listenFd_, error)) {
    return false;
  }
  struct stat info {};
  if (::lstat(socketPath_.c_str(), &info) == 0) {
    socketDevice_ = info.st_dev;
    socketInode_ = info.st_ino;
  }
  return true;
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

void Server::Run() {
  bool shutdown = false;
  {
    std::lock_guard lock(mutex_);
    idleSince_ = std::chrono::steady_clock::now();
  }
  while (true) {
    int timeout = -1;
    {
      std::lock_guard lock(mutex_);
      timeout = IdleWaitMs();
    }
    pollfd entries[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    const int ready = ::poll(entries, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (ready == 0) {
      // The wait ran out; unload if it is still true that nobody has used the daemon for the
      // idle time (a wait longer than INT_MAX ms comes back early and waits again).
      std::lock_guard lock(mutex_);
      if (IdleWaitMs() == 0) {
        unloading_ = true;
        break;
      }
      continue;
    }
    if ((entries[1].revents & POLLIN) != 0) {
      char drain[64];
      while (::read(wakeRead_, drain, sizeof(drain)) > 0) {
      }
      if (shutdownRequested_) {
        shutdown = true;
        break;
      }
      std::lock_guard lock(mutex_);
      if (unloading_) {
        break;
      }
    }
    ReapFinished();
    if ((entries[0].revents & POLLIN) != 0) {
      Accept();
    }
  }
  {
    std::lock_guard lock(mutex_);
    unloading_ = true;
    if (shutdown) {
      for (SessionThread& session : sessions_) {
        ::shutdown(session.fd, SHUT_RDWR);
      }
    }
  }
  CloseFd(listenFd_);
  listenFd_ = -1;
  // Remove the socket only if it is still ours, never a newer daemon's.
  struct stat info {};
  if (::lstat(socketPath_.c_str(), &info) == 0 && info.st_dev == socketDevice_ &&
      info.st_ino == socketInode_) {
    ::unlink(socketPath_.c_str());
  }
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

void Server::Accept() {
  const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    return;
  }
  uid_t peerUid = 0;
  pid_t peerPid = 0;
  // Only the user's own programs may use the user's record manager.
  if (!PeerCredentials(fd, peerUid, peerPid) || peerUid != uid_) {
    CloseFd(fd);
    return;
  }
  std::lock_guard lock(mutex_);
  if (unloading_ || openSessions_ >= kMaxSessions) {
    CloseFd(fd);
    return;
  }
  ++openSessions_;
  SessionThread& session = sessions_.emplace_back();
  session.fd = fd;
  session.thread = std::thread([this, &session] { ServeSession(&session); });
}

void Server::ServeSession(SessionThread* self) {
  const int fd = self->fd;
  std::uint16_t processId = 0;
  bool stopped = false;
  {
    Session session(engine_);
    FrameReader reader;
    std::span<const std::uint8_t> payload;
    std::vector<std::uint8_t> frame;
    CallView call;
    ReplyView reply;
    // While calls come back to back the session's files keep what speeds up the next one; once
    // none has come for a moment they let it go, and the session then waits without a limit.
    bool idle = !SetReceiveTimeout(fd, kIdleAfterMs);
    for (;;) {
      const FrameRead read = reader.Next(fd, payload);
      if (read == FrameRead::kIdle) {
        session.Idle();
        idle = true;
        SetReceiveTimeout(fd, 0);
        continue;
      }
      if (read != FrameRead::kFrame) {
        break;
      }
      if (idle) {
        idle = !SetReceiveTimeout(fd, kIdleAfterMs);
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
          reply.dataLength =
              static_cast<std::uint16_t>(std::min<std::size_t>(openSessions_ - 1, 0xffff));
        }
        endSession = true;
      } else {
        endSession = session.Handle(call, reply);
        stopped = endSession;
      }
      if (processId == 0) {
        std::lock_guard lock(mutex_);
        processId = AssignProcessId();
      }
      reply.processId = processId;
      EncodeReply(reply, frame);
      if (!SendAll(fd, frame) || endSession) {
        break;
      }
    }
    // The client sees the end at once; the descriptor is closed when the thread is joined.
    ::shutdown(fd, SHUT_RDWR);
  }
  std::lock_guard lock(mutex_);
  processIds_.erase(processId);
  --openSessions_;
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
