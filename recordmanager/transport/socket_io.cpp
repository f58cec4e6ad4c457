/*
 * Connects, listens, sends and receives over Unix stream sockets, turning errno into results a
 * caller can act on. Both ends build their address the same way; a connected descriptor then goes
 * to one of the send functions or to a FrameReader. The reader keeps one buffer across calls: Next
 * looks there for a whole frame and calls ReceiveMore only while bytes are lacking. The span Next
 * hands out points into that buffer, so a caller must finish with it before calling again.
 */
#include "recordmanager/transport/socket_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include "dossupport/busy_wait.h"
#include "dossupport/fd_io.h"
#include "recordmanager/contract/protocol.h"
#include "recordmanager/contract/status.h"

namespace recordmanager {

namespace {

// How often a connect that found the listener's queue full is tried again.
constexpr std::chrono::milliseconds kConnectRetry{10};

bool MakeAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, because the copy below also takes the terminating
  // zero.
  if (path.size() >= sizeof(address.sun_path)) {
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool SetTimeout(int fd, int option, int milliseconds) {
  timeval timeout{};
  // 1500 ms becomes 1 s and 500000 µs. Zero gives an all-zero timeval, which the kernel takes as
  // no limit.
  timeout.tv_sec = milliseconds / 1000;
  timeout.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
  return ::setsockopt(fd, SOL_SOCKET, option, &timeout, sizeof timeout) == 0;
}

}  // namespace

ConnectResult ConnectToSocket(const std::string& path, int& fd, int sendTimeoutMs) {
  fd = -1;
  sockaddr_un address{};
  if (!MakeAddress(path, address)) {
    return ConnectResult::kError;
  }
  // Connected without blocking: a listener whose queue is full answers EAGAIN, and the connect
  // is tried again a moment later, so that the wait watches the program's end too.
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) {
    return ConnectResult::kError;
  }
  // Without a limit the deadline is the largest time point, so the min below picks the retry time
  // and only connect's answer or the program's end leaves the loop.
  const auto deadline =
      sendTimeoutMs > 0 ? dossupport::WaitClock::now() + std::chrono::milliseconds(sendTimeoutMs)
                        : dossupport::WaitClock::time_point::max();
  int rc = 0;
  for (;;) {
    rc = ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    if (rc == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;
    }
    // The last wait is cut to the deadline: with a limit of 25 ms, tries come at about 0, 10 and
    // 20 ms, and the call gives up at 25.
    const auto retry = std::min(deadline, dossupport::WaitClock::now() + kConnectRetry);
    if (dossupport::WaitFor({}, retry, true) == dossupport::WaitResult::kEnding ||
        dossupport::WaitClock::now() >= deadline) {
      ::close(s);
      return ConnectResult::kError;
    }
  }
  if (rc != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(s);
    return error == ECONNREFUSED || error == ENOENT ? ConnectResult::kNoDaemon
                                                    : ConnectResult::kError;
  }
  // Blocking again from here on: the send timeout only has meaning for a send that blocks.
  const int flags = ::fcntl(s, F_GETFL);
  if (flags < 0 || ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      (sendTimeoutMs > 0 && !SetTimeout(s, SO_SNDTIMEO, sendTimeoutMs))) {
    ::close(s);
    return ConnectResult::kError;
  }
  fd = s;
  return ConnectResult::kConnected;
}

// bind does not replace an existing file, so a socket file left at `path` makes this fail until
// the caller has removed it. On success the caller owns `fd`; on failure it is -1.
Outcome ListenOnSocket(const std::string& path, int& fd) {
  fd = -1;
  sockaddr_un address{};
  if (!MakeAddress(path, address)) {
    return Failed(kStatusInvalidFileName, "socket path too long");
  }
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    const int error = errno;
    return SystemFailure(error, std::string("socket: ") + std::strerror(error));
  }
  // The socket file gets no access for anyone but its owner from the moment it exists.
  const mode_t previous = ::umask(0177);
  const int rc = ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int bindError = errno;
  ::umask(previous);
  // The file is left alone here, as this call did not create it; once bind has succeeded, a failed
  // listen removes it.
  if (rc != 0) {
    ::close(s);
    return SystemFailure(bindError, std::string("bind ") + path + ": " + std::strerror(bindError));
  }
  if (::listen(s, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(s);
    ::unlink(path.c_str());
    return SystemFailure(error, std::string("listen: ") + std::strerror(error));
  }
  fd = s;
  return {};
}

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

bool SendAll(int fd, std::span<const std::uint8_t> bytes, bool* timedOut) {
  // On a blocking socket, a send that outlasts SO_SNDTIMEO fails with EAGAIN, which is how a
  // timeout is told from a lost peer.
  const dossupport::WriteResult result = dossupport::WriteAll(fd, bytes);
  if (timedOut != nullptr) {
    *timedOut = result.error == EAGAIN || result.error == EWOULDBLOCK;
  }
  return result.ok();
}

bool SendAllOrWait(int fd, std::span<const std::uint8_t> bytes,
                   const std::function<void()>& beforeWaiting) {
  while (!bytes.empty()) {
    // MSG_DONTWAIT makes a full socket show as EAGAIN instead of sleeping, so the callback gets
    // its turn first. It runs at most once, as SendAll then takes all that is left.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      beforeWaiting();
      return SendAll(fd, bytes);
    } else {
      return false;
    }
  }
  return true;
}

bool SendWithin(int fd, std::span<const std::uint8_t> bytes,
                dossupport::WaitClock::time_point deadline, dossupport::WaitResult& waited) {
  // Stays kReady unless a wait below ends otherwise, so a failed send reports the peer as gone.
  waited = dossupport::WaitResult::kReady;
  while (!bytes.empty()) {
    const ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(put));
      continue;
    }
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return false;  // the peer is gone
    }
    pollfd writable{fd, POLLOUT, 0};
    waited = dossupport::WaitFor(std::span(&writable, 1), deadline, true);
    if (waited != dossupport::WaitResult::kReady) {
      return false;
    }
  }
  return true;
}

bool FrameReader::SetWaitTimeout(int fd, int milliseconds) {
  waitMs_ = milliseconds;
  if (!SetReceiveTimeout(fd, milliseconds)) {
    return false;
  }
  // Recorded only once the socket has it: ReceiveMore compares against this value to decide
  // whether the timeout must be set again.
  socketTimeoutMs_ = milliseconds;
  return true;
}

// Tries the spin first, then either the caller's own wait or a plain receive under the socket's
// timeout. The partial-frame limit belongs to the plain receive alone.
FrameReader::Received FrameReader::ReceiveMore(int fd) {
  if (buffer_.size() - end_ < 4096) {
    buffer_.resize(end_ + 4096);
  }
  if (end_ == 0 && spin_ > std::chrono::steady_clock::duration::zero()) {
    ssize_t n = -1;
    const bool received =
        dossupport::SpinFor(spin_, std::chrono::steady_clock::time_point::max(), [&] {
          n = ::recv(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
          // The end of the stream (0) and a real error stop the spin as well; only "nothing yet"
          // keeps it going.
          return n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK);
        });
    if (received && n > 0) {
      end_ = static_cast<std::size_t>(n);
      return Received::kBytes;
    }
    if (received) {
      return Received::kEnd;
    }
  }
  if (wait_) {
    // A blocking receive first (a signal or the socket's timeout cuts it short), then waits.
    for (int flags = 0;; flags = MSG_DONTWAIT) {
      const ssize_t n = ::recv(fd, buffer_.data() + end_, buffer_.size() - end_, flags);
      if (n > 0) {
        end_ += static_cast<std::size_t>(n);
        return Received::kBytes;
      }
      if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        return Received::kEnd;
      }
      if (!wait_(fd)) {
        return Received::kTimeout;
      }
    }
  }
  // Next has moved the frame under way to the front: bytes held mean a frame has begun. The
  // limit counts from the last bytes that came, across the waits that end idle in between (a
  // caller that looks at other things once a second must not restart it).
  bool limited = false;
  int timeout = waitMs_;
  if (end_ > 0 && partialFrameLimitMs_ > 0) {
    // Rounded up, because 0.4 ms cut to 0 would set the socket to wait without limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                          lastBytesAt_ + std::chrono::milliseconds(partialFrameLimitMs_) -
                          std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      return Received::kStalled;
    }
    // With a limit of 100 and a wait of 20, 70 ms after the last bytes 30 are left and the wait
    // ends idle; after 85 ms only 15 are left, so the limit decides and the frame is stalled.
    if (waitMs_ == 0 || waitMs_ >= left) {
      limited = true;
      timeout = static_cast<int>(left);
    }
  }
  // Skipped when nothing changes, which saves a system call and leaves alone a timeout the caller
  // set directly on the socket.
  if (timeout != socketTimeoutMs_ && SetReceiveTimeout(fd, timeout)) {
    socketTimeoutMs_ = timeout;
  }
  for (;;) {
    const ssize_t n = ::recv(fd, buffer_.data() + end_, buffer_.size() - end_, 0);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return Received::kBytes;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return limited ? Received::kStalled : Received::kTimeout;
    }
    return Received::kEnd;
  }
}

FrameRead FrameReader::Next(int fd, std::span<const std::uint8_t>& payload) {
  payload = {};
  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (start_ > 0) {
    // The unread part moves to the front, so that the buffer never grows past one frame and a
    // receive's worth.
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
              buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
    end_ -= start_;
    start_ = 0;
  }
  std::size_t whole = 0;
  for (;;) {
    // Worked out once per call, as soon as the prefix is in. A bad length stays in the buffer, so
    // calling again gives kMalformed again.
    if (whole == 0 && end_ >= kLengthPrefixSize) {
      std::size_t length = 0;
      if (!DecodeLength(
              std::span<const std::uint8_t, kLengthPrefixSize>(buffer_.data(), kLengthPrefixSize),
              length)) {
        return FrameRead::kMalformed;
      }
      whole = kLengthPrefixSize + length;
      // Room for the whole frame at once, so that a large one need not come in 4096-byte steps.
      if (buffer_.size() < whole) {
        buffer_.resize(whole);
      }
    }
    if (whole != 0 && end_ >= whole) {
      break;
    }
    switch (ReceiveMore(fd)) {
      case Received::kBytes:
        // Any bytes restart the limit, so a slow frame survives as long as each gap stays below
        // it.
        if (partialFrameLimitMs_ > 0) {
          lastBytesAt_ = std::chrono::steady_clock::now();
        }
        break;
      case Received::kTimeout:
        return FrameRead::kIdle;
      case Received::kStalled:
        return FrameRead::kMalformed;
      case Received::kEnd:
        return end_ > 0 ? FrameRead::kMalformed : FrameRead::kClosed;
    }
  }
  payload =
      std::span<const std::uint8_t>(buffer_.data() + kLengthPrefixSize, whole - kLengthPrefixSize);
  // Bytes beyond this frame stay for the next call: with frames of 20 and 30 bytes received
  // together, start_ is 20 and end_ 50, and the next call moves 30 to the front and returns them
  // without receiving.
  start_ = whole;
  return FrameRead::kFrame;
}

// A FrameReader given a wait timeout does not notice a change made here, as it goes by its own
// record of the socket's timeout.
bool SetReceiveTimeout(int fd, int milliseconds) {
  return SetTimeout(fd, SO_RCVTIMEO, milliseconds);
}

bool SetSendTimeout(int fd, int milliseconds) {
  return SetTimeout(fd, SO_SNDTIMEO, milliseconds);
}

void CloseFd(int fd) {
  // Accepts the -1 that a failed connect or listen leaves behind.
  if (fd >= 0) {
    ::close(fd);
  }
}

}  // namespace recordmanager
