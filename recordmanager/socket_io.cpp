/*
 * Sets up both ends of a Unix-domain stream socket and moves length-prefixed frames over it. A
 * server gets its listening descriptor from ListenOnSocket, after ConnectToSocket has told it
 * whether another process already answers at the path. Both report a descriptor only on success,
 * which the caller then owns, and leave -1 on failure. ReceiveFrame reads the prefix first and
 * sizes the payload from it.
 */
#include "recordmanager/socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dossupport/fd_io.h"
#include "recordmanager/protocol.h"

namespace recordmanager {

namespace {

bool MakeAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit too: with Linux's 108-byte sun_path, a path of 107 bytes is
  // accepted and one of 108 refused.
  if (path.size() >= sizeof(address.sun_path)) {
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Reads exactly `out.size()` bytes. 0 = done, 1 = end of stream before the first byte,
// 2 = end of stream or failure after some bytes, 3 = failure before any byte.
int ReceiveExactly(int fd, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::recv(fd, out.data() + got, out.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (got == 0) {
      return n == 0 ? 1 : 3;
    }
    return 2;
  }
  return 0;
}

}  // namespace

ConnectResult ConnectToSocket(const std::string& path, int& fd) {
  fd = -1;
  sockaddr_un address{};
  if (!MakeAddress(path, address)) {
    return ConnectResult::kError;
  }
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    return ConnectResult::kError;
  }
  int rc = 0;
  do {
    rc = ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    ::close(s);
    // Server::Listen unlinks the path on kNoDaemon, so only a refused connection or a missing file
    // counts as that; a denied permission, say, proves nothing about a listener.
    return error == ECONNREFUSED || error == ENOENT ? ConnectResult::kNoDaemon
                                                    : ConnectResult::kError;
  }
  fd = s;
  return ConnectResult::kConnected;
}

bool ListenOnSocket(const std::string& path, int& fd, std::string& error) {
  fd = -1;
  sockaddr_un address{};
  if (!MakeAddress(path, address)) {
    error = "socket path too long";
    return false;
  }
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // The socket file gets no access for anyone but its owner from the moment it exists.
  const mode_t previous = ::umask(0177);
  const int rc = ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // Saved at once, since later calls may overwrite errno. The mask is restored on both outcomes
  // because it applies to the whole process.
  const int bindError = errno;
  ::umask(previous);
  if (rc != 0) {
    error = std::string("bind ") + path + ": " + std::strerror(bindError);
    ::close(s);
    return false;
  }
  // From here a failure also removes the socket file, which this bind created; after a failed bind
  // the path may be someone else's and is left alone.
  if (::listen(s, SOMAXCONN) != 0) {
    error = std::string("listen: ") + std::strerror(errno);
    ::close(s);
    ::unlink(path.c_str());
    return false;
  }
  fd = s;
  return true;
}

// The kernel supplies the identity, not the peer's messages. The outputs are untouched on failure.
bool PeerCredentials(int fd, uid_t& uid, pid_t& pid) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof(credentials)) {
    return false;
  }
  uid = credentials.uid;
  pid = credentials.pid;
  return true;
}

bool SendAll(int fd, std::span<const std::uint8_t> bytes) {
  return dossupport::WriteAll(fd, bytes).ok();
}

FrameRead ReceiveFrame(int fd, std::vector<std::uint8_t>& payload) {
  std::array<std::uint8_t, kLengthPrefixSize> prefix{};
  const int head = ReceiveExactly(fd, prefix);
  if (head == 1 || head == 3) {
    return FrameRead::kClosed;
  }
  std::size_t length = 0;
  if (head != 0 || !DecodeLength(prefix, length)) {
    return FrameRead::kMalformed;
  }
  payload.resize(length);
  // Once a prefix has arrived, a stream that ends before the payload is malformed, even if no
  // payload byte came.
  return ReceiveExactly(fd, payload) == 0 ? FrameRead::kFrame : FrameRead::kMalformed;
}

bool ConnectionOpen(int fd) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, 0) < 0) {
    return errno == EINTR;
  }
  if ((entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
    return false;
  }
  // Readable can mean data or end of stream. Peeking tells them apart without taking a byte from
  // the next read, and MSG_DONTWAIT keeps the check from blocking.
  if ((entry.revents & POLLIN) != 0) {
    std::uint8_t byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
  }
  return true;
}

void CloseFd(int fd) {
  if (fd >= 0) {
    ::close(fd);
  }
}

}  // namespace recordmanager
