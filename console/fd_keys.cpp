/*
 * Waits on a descriptor with poll(), reads what it has and queues keys, through a decoder when
 * there is one and otherwise byte by byte with line ends folded. Each pass of Fill() looks for an
 * interrupt first, then settles what the decoder has held long enough, then polls and reads. Once
 * ended_ or failed_ is set, Fill() reads no more.
 */
#include "console/fd_keys.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>

#include "console/posix_terminal.h"

namespace console {
namespace {

// The handler can run between any two steps of the program, so it touches nothing but this flag;
// signals that arrive before it is taken count as one break.
volatile std::sig_atomic_t interrupted = 0;

extern "C" void OnInterrupt(int) {
  interrupted = 1;
}

}  // namespace

void FdKeySource::CatchInterrupts() {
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
      if (decoder_->SettleWhenDue(MonotonicMs(), keys)) {
        QueueAll(keys);
        if (KeyQueued()) {
          return true;
        }
      }
      // A blocking wait must still wake when held bytes fall due, or a lone Escape would show up
      // only with the next key.
      timeout = decoder_->ReadTimeoutMs(MonotonicMs(), timeout);
    }
    pollfd poller{fd_, POLLIN, 0};
    const int ready = poll(&poller, 1, timeout);
    if (ready < 0) {
      // The next pass sees a SIGINT at its top; after another signal the wait resumes.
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
      // True even when the bytes complete no key, such as the first byte of a UTF-8 character;
      // WaitForKey() then calls again.
      return true;
    }
    if (got == 0 || (got < 0 && errno == EIO)) {
      ended_ = true;  // EIO: the terminal has hung up
    } else if (errno != EINTR && errno != EAGAIN) {
      failed_ = true;
      failureText_ = std::strerror(errno);
    }
    // No byte can follow the end, so a final lone Escape is decided here: this call returns true
    // for its key, the next one false.
    if (ended_ && decoder_) {
      Settle();
      return KeyQueued();
    }
  }
  return false;
}

void FdKeySource::LookForBreak() {
  // Only a signal is a break at once; reading ahead would find none.
  TakeInterrupt();
}

}  // namespace console
