#include "console/terminal/fd_keys.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <utility>

#include "console/terminal/posix_terminal.h"

namespace console {
namespace {

volatile std::sig_atomic_t interrupted = 0;
volatile std::sig_atomic_t hungUpSignal = 0;
// The handler writes a byte here, so that a wait for another process sees the interrupt.
int interruptRead = -1;
int interruptWrite = -1;

extern "C" void OnSignal(int signal) {
  const int savedErrno = errno;
  if (signal == SIGHUP) {
    hungUpSignal = 1;
  } else {
    interrupted = 1;
  }
  if (interruptWrite >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = write(interruptWrite, &byte, 1);
  }
  errno = savedErrno;
}

}  // namespace

void FdKeySource::CatchSignals() {
  int fds[2];
  if (interruptRead < 0 && pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    interruptRead = fds[0];
    interruptWrite = fds[1];
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked poll() returns so the signal is seen at once
  sigaction(SIGINT, &action, nullptr);
  struct sigaction hangUp {};
  if (sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN) {
    sigaction(SIGHUP, &action, nullptr);
  }
}

bool FdKeySource::Take(const char* bytes, std::size_t count) {
  std::deque<Key> keys;
  if (decoder_) {
    decoder_->Feed(std::string_view(bytes, count), MonotonicMs(), keys);
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      if (const std::optional<std::uint8_t> code =
              lineEnds_.Fold(static_cast<std::uint8_t>(bytes[i]))) {
        keys.push_back(Key::Char(*code));
      }
    }
  }
  QueueAll(keys);
  return std::find(keys.begin(), keys.end(), Key::Char(kCtrlC)) != keys.end();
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

bool FdKeySource::TakeHangUp() {
  if (hungUpSignal != 0) {
    hungUpSignal = 0;
    HangUp();
  }
  return hangUpSeen_;
}

void FdKeySource::HangUp() {
  ended_ = true;
  if (!std::exchange(hangUpSeen_, true) && hungUp_) {
    hungUp_();
  }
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
    if (TakeHangUp()) {
      break;
    }
    if (lookAtSignals_) {
      lookAtSignals_();
    }
    int timeout = block ? -1 : 0;
    if (decoder_) {
      std::deque<Key> keys;
      if (decoder_->SettleWhenDue(MonotonicMs(), keys)) {
        QueueAll(keys);
        if (KeyQueued()) {
          return true;
        }
      }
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
      EndInput();
    } else if (errno != EINTR && errno != EAGAIN) {
      failed_ = true;
      failureText_ = std::strerror(errno);
    }
  }
  if (ended_ && decoder_) {
    Settle();
    return KeyQueued();
  }
  return false;
}

void FdKeySource::EndInput() {
  // The end of a terminal's input (EIO: it has hung up) is a hang-up; a pipe's is its end.
  if (decoder_) {
    HangUp();
  } else {
    ended_ = true;
  }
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
  if (interruptRead >= 0) {
    char drain[64];
    while (read(interruptRead, drain, sizeof drain) > 0) {
    }
  }
  if (keys && keysWhileWaiting_ && !ended_ && !failed_) {
    pollfd input{fd_, POLLIN, 0};
    char buffer[4096];
    if (poll(&input, 1, 0) == 1) {
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got > 0) {
        // Queued as typed: the keys before a break are still worked through in turn.
        breakSeen_ = Take(buffer, static_cast<std::size_t>(got)) || breakSeen_;
      } else if (got == 0 || errno == EIO) {
        EndInput();
      }
    }
  }
  breakSeen_ = breakSeen_ || interrupted != 0;
  if (breakSeen_) {
    return dossupport::WaitClock::now();
  }
  if (TakeHangUp()) {
    // The quit path that follows still closes the file, but no wait holds it for long.
    if (!windingUpUntil_) {
      windingUpUntil_ = dossupport::WaitClock::now() + dossupport::kWindingUpLimit;
    }
    return windingUpUntil_;
  }
  return std::nullopt;
}

void FdKeySource::LookForBreak() {
  // Only a signal is a break at once; reading ahead would find none.
  TakeInterrupt();
}

}  // namespace console
