#include "console/fd_keys.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace console {
namespace {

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
  for (std::size_t i = 0; i < count; ++i) {
    const auto code = static_cast<std::uint8_t>(bytes[i]);
    const bool cr = code == '\r';
    if (code == '\n' && lastWasCr_) {
      lastWasCr_ = false;
      continue;
    }
    lastWasCr_ = cr;
    pending_.push_back(Key::Char(cr || code == '\n' ? kEnter : code));
  }
}

bool FdKeySource::Fill(bool block) {
  while (!ended_ && !failed_) {
    if (interrupted)
      return false;
    pollfd poller{fd_, POLLIN, 0};
    const int ready = poll(&poller, 1, block ? -1 : 0);
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      failed_ = true;
      failureText_ = std::strerror(errno);
      return false;
    }
    if (ready == 0)
      return false;
    char buffer[4096];
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got > 0) {
      Take(buffer, static_cast<std::size_t>(got));
      return true;
    }
    if (got == 0) {
      ended_ = true;
    } else if (errno != EINTR && errno != EAGAIN) {
      failed_ = true;
      failureText_ = std::strerror(errno);
    }
  }
  return false;
}

bool FdKeySource::KeyPending() {
  if (pending_.empty())
    Fill(false);
  return !pending_.empty();
}

bool FdKeySource::WaitForKey() {
  while (pending_.empty() && Fill(true)) {
  }
  return !pending_.empty();
}

std::optional<Key> FdKeySource::ReadKey() {
  if (!WaitForKey())
    return std::nullopt;
  const Key key = pending_.front();
  pending_.pop_front();
  return key;
}

bool FdKeySource::TakeBreak() {
  if (pending_.empty())
    Fill(false);
  if (!TakeBreakFrom(pending_, interrupted != 0))
    return false;
  interrupted = 0;
  return true;
}

}  // namespace console
