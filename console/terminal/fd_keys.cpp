/*
 * Gathers keys from a file descriptor and tells them apart from the break that SIGINT raises.
 * Fill() waits in poll(), reads a block and hands it to Take(), which queues keys either through
 * the decoder or byte by byte through the line end folder. Watch() and Limit() serve a wait for
 * another process: the first names the descriptors to poll, the second empties them and says
 * whether the wait must end. The signal handler shares one flag and one pipe with every source in
 * the process.
 */
#include "console/terminal/fd_keys.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>

#include "console/terminal/posix_terminal.h"

namespace console {
namespace {

volatile std::sig_atomic_t interrupted = 0;
// The handler writes a byte here, so that a wait for another process sees the interrupt.
int interruptRead = -1;
int interruptWrite = -1;

// The flag is set before the byte is written, so whoever the pipe wakes finds it set. write() may
// change errno, which the interrupted code may be about to test, hence the saved copy.
extern "C" void OnInterrupt(int) {
  const int savedErrno = errno;
  interrupted = 1;
  if (interruptWrite >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = write(interruptWrite, &byte, 1);
  }
  errno = savedErrno;
}

}  // namespace

void FdKeySource::CatchInterrupts() {
  int fds[2];
  // The pipe is made once, however often this is called. Non-blocking ends keep the handler from
  // hanging on a full pipe and let the draining loop in Limit() finish.
  if (interruptRead < 0 && pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    interruptRead = fds[0];
    interruptWrite = fds[1];
  }
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked poll() returns so the break is seen at once
  sigaction(SIGINT, &action, nullptr);
}

void FdKeySource::Take(const char* bytes, std::size_t count) {
  if (decoder_) {
    std::deque<Key> keys;
    decoder_->Feed(std::string_view(bytes, count), MonotonicMs(), keys);
    QueueAll(keys);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (const std::optional<std::uint8_t> code =
            lineEnds_.Fold(static_cast<std::uint8_t>(bytes[i]))) {
      Queue(Key::Char(*code));
    }
  }
}

bool FdKeySource::TakeInterrupt() {
  if (interrupted == 0) {
    return false;
  }
  // Cleared before Interrupt(), so that a signal arriving meanwhile is kept for the next look.
  interrupted = 0;
  Interrupt();
  return true;
}

void FdKeySource::QueueAll(const std::deque<Key>& keys) {
  for (const Key& key : keys) {
    Queue(key);
  }
}

void FdKeySource::Settle() {
  std::deque<Key> keys;
  decoder_->Settle(keys);
  QueueAll(keys);
}

bool FdKeySource::Fill(bool block) {
  while (!ended_ && !failed_) {
    if (TakeInterrupt()) {
      return false;
    }
    if (lookAtSignals_) {
      lookAtSignals_();
    }
    int timeout = block ? -1 : 0;
    if (decoder_) {
      std::deque<Key> keys;
      // Settling may yield no key, as with an unfinished character, and then the wait goes on.
      if (decoder_->SettleWhenDue(MonotonicMs(), keys)) {
        QueueAll(keys);
        if (KeyQueued()) {
          return true;
        }
      }
      // With a lone Escape held for 100 of its 250 ms, a blocking wait of -1 becomes 150; a wait
      // of 0 stays 0.
      timeout = decoder_->ReadTimeoutMs(MonotonicMs(), timeout);
    }
    pollfd poller{fd_, POLLIN, 0};
    const int ready = poll(&poller, 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      failed_ = true;
      failureText_ = std::strerror(errno);
      return false;
    }
    if (ready == 0) {
      if (block) {
        continue;  // what the decoder holds is due
      }
      return false;
    }
    char buffer[4096];
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got > 0) {
      Take(buffer, static_cast<std::size_t>(got));
      return true;
    }
    if (got == 0 || (got < 0 && errno == EIO)) {
      ended_ = true;  // EIO: the terminal has hung up
    } else if (errno != EINTR && errno != EAGAIN) {
      failed_ = true;
      failureText_ = std::strerror(errno);
    }
    if (ended_ && decoder_) {
      Settle();
      return KeyQueued();
    }
  }
  return false;
}

void FdKeySource::Watch(std::vector<pollfd>& fds, bool keys) {
  if (interruptRead >= 0) {
    fds.push_back({interruptRead, POLLIN, 0});
  }
  if (keys && keysWhileWaiting_ && !ended_ && !failed_) {
    fds.push_back({fd_, POLLIN, 0});
  }
}

std::optional<dossupport::WaitClock::time_point> FdKeySource::Limit(bool keys) {
  // Emptied before the flag is tested: a signal after this leaves its byte in the pipe and wakes
  // the next poll.
  if (interruptRead >= 0) {
    char drain[64];
    while (read(interruptRead, drain, sizeof drain) > 0) {
    }
  }
  if (keys && keysWhileWaiting_ && !ended_ && !failed_) {
    pollfd input{fd_, POLLIN, 0};
    char buffer[4096];
    // Polled first so that read() cannot block; -1 stands for nothing to read.
    const ssize_t got = poll(&input, 1, 0) == 1 ? read(fd_, buffer, sizeof buffer) : -1;
    if (got > 0) {
      // Queued as typed: the keys before a break are still worked through in turn.
      Take(buffer, static_cast<std::size_t>(got));
      breakSeen_ = breakSeen_ || std::memchr(buffer, kCtrlC, static_cast<std::size_t>(got));
    } else if (got == 0) {
      ended_ = true;
    }
  }
  // The flag is only read here, so TakeInterrupt() still finds it afterwards.
  breakSeen_ = breakSeen_ || interrupted != 0;
  if (breakSeen_) {
    return dossupport::WaitClock::now();
  }
  return std::nullopt;
}

void FdKeySource::LookForBreak() {
  // Only a signal is a break at once; reading ahead would find none.
  TakeInterrupt();
}

}  // namespace console
