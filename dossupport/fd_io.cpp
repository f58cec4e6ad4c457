#include "dossupport/fd_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dossupport {
namespace {

struct sigaction brokenPipesAtStart {};
bool brokenPipesSaved = false;

bool NonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

}  // namespace

std::string SystemErrorText(int error) {
  return std::strerror(error);
}

std::string WriteResult::Text() const {
  return error == 0 ? std::string() : SystemErrorText(error);
}

WriteResult WriteAll(int fd, std::string_view bytes) {
  bool socket = true;  // until the descriptor says it is not one
  while (!bytes.empty()) {
    const ssize_t put = socket ? send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                               : write(fd, bytes.data(), bytes.size());
    if (put > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (put == 0) {
      return {EIO};  // a device that takes nothing would be asked forever
    }
    const int error = errno;
    if (error == ENOTSOCK && socket) {
      socket = false;
    } else if (error == EINTR) {
      // Interrupted before anything was written: again.
    } else if ((error == EAGAIN || error == EWOULDBLOCK) && NonBlocking(fd)) {
      pollfd writable{fd, POLLOUT, 0};
      poll(&writable, 1, -1);
    } else {
      // Any other failure, a send timeout on a blocking socket among them.
      return {error};
    }
  }
  return {};
}

void IgnoreBrokenPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (brokenPipesSaved) {
    sigaction(SIGPIPE, &ignore, nullptr);
    return;
  }
  if (sigaction(SIGPIPE, &ignore, &brokenPipesAtStart) == 0) {
    brokenPipesSaved = true;
  }
}

void OpenClosedStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      // open takes the lowest free number, which is this one.
      const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        close(opened);
      }
    }
  }
}

void RestoreBrokenPipes() {
  if (brokenPipesSaved) {
    sigaction(SIGPIPE, &brokenPipesAtStart, nullptr);
  }
}

}  // namespace dossupport
