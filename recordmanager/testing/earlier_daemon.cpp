/*
 * Runs a one-thread server that speaks length-prefixed frames over a local socket. The constructor
 * opens the listening socket and a stop pipe, then starts the thread; Serve polls both together
 * with the accepted connections, gathers each one's bytes until a frame is whole, and answers
 * through Reply. The thread ends in one of two ways: the destructor closes the pipe, or an unload
 * request has been answered and the last connection is gone. Other threads learn of the second
 * through the atomic members.
 */
#include "recordmanager/testing/earlier_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <vector>

#include "recordmanager/transport/socket_io.h"
#include "recordmanager/transport/user_directory.h"

namespace recordmanager::testing {

namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kCall = 1;
constexpr std::uint8_t kUnload = 2;
constexpr std::uint8_t kReply = 3;
constexpr std::size_t kPositionSize = 128;

// A reply of version 1: status, process identifier, data length, the position block, and
// empty data and key.
std::vector<std::uint8_t> Reply(std::int16_t status, std::uint16_t processId) {
  std::vector<std::uint8_t> payload = {kVersion, kReply};
  const auto u16 = [&](std::uint16_t value) {
    payload.push_back(static_cast<std::uint8_t>(value & 0xff));
    payload.push_back(static_cast<std::uint8_t>(value >> 8));
  };
  u16(static_cast<std::uint16_t>(status));
  u16(processId);
  u16(0);
  payload.resize(payload.size() + kPositionSize, 0);
  u16(0);
  u16(0);
  // The length prefix is little-endian and does not count itself: the payload is 2 + 6 + 128 + 4 =
  // 140 bytes, so the prefix is 8c 00 00 00 and the frame 144 bytes.
  std::vector<std::uint8_t> frame(4);
  for (std::size_t i = 0; i < 4; ++i) {
    frame[i] = static_cast<std::uint8_t>((payload.size() >> (8 * i)) & 0xff);
  }
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

struct Connection {
  std::vector<std::uint8_t> received;
  std::uint16_t processId = 0;
};

}  // namespace

EarlierDaemon::EarlierDaemon(const std::string& directory)
    : socketPath_(directory + "/" + std::string(kSocketName)) {
  if (const Outcome listening = ListenOnSocket(socketPath_, listenFd_); !listening.ok()) {
    throw std::runtime_error("earlier daemon: " + listening.detail);
  }
  int fds[2];
  // Close-on-exec keeps the write end out of programs the test starts; a copy held there would
  // keep the pipe open, and the destructor's close would not wake the loop.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("earlier daemon: no pipe");
  }
  stopRead_ = fds[0];
  stopWrite_ = fds[1];
  // Started last, as Serve reads the descriptors set above.
  thread_ = std::thread([this] { Serve(); });
}

EarlierDaemon::~EarlierDaemon() {
  CloseFd(stopWrite_);  // the end of the pipe wakes the loop
  thread_.join();
  CloseFd(stopRead_);
  // After an unload the path may already belong to another daemon's socket, so it is removed here
  // only if Serve has not done so.
  if (!unloaded_) {
    ::unlink(socketPath_.c_str());
  }
  CloseFd(listenFd_);
}

bool EarlierDaemon::WaitUntilUnloaded() const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!unloaded_ && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return unloaded_;
}

void EarlierDaemon::Serve() {
  std::map<int, Connection> connections;
  std::uint16_t nextProcessId = 1;
  bool unloadRequested = false;
  const auto hangUp = [&](std::map<int, Connection>::iterator at) {
    CloseFd(at->first);
    return connections.erase(at);
  };
  for (;;) {
    // The socket is removed before the flag is set, so whoever sees Unloaded() true finds it gone.
    // Until the last connection closes, new ones are still accepted and served.
    if (unloadRequested && connections.empty()) {
      ::unlink(socketPath_.c_str());
      CloseFd(listenFd_);
      listenFd_ = -1;
      unloaded_ = true;
      return;
    }
    std::vector<pollfd> entries = {{stopRead_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (const auto& [fd, connection] : connections) {
      entries.push_back({fd, POLLIN, 0});
    }
    if (::poll(entries.data(), entries.size(), -1) < 0) {
      continue;
    }
    // Closing the write end raises POLLHUP, which poll reports without being asked, hence the test
    // for any event.
    if (entries[0].revents != 0) {
      break;
    }
    if (entries[1].revents != 0) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        connections[fd].processId = nextProcessId++;
      }
    }
    // A connection accepted just above is not in entries and waits for the next round. Each
    // descriptor stands there once, so the find below succeeds even after others were hung up.
    for (std::size_t i = 2; i < entries.size(); ++i) {
      if (entries[i].revents == 0) {
        continue;
      }
      auto at = connections.find(entries[i].fd);
      std::uint8_t buffer[4096];
      const ssize_t got = ::recv(at->first, buffer, sizeof buffer, 0);
      if (got <= 0) {
        hangUp(at);
        continue;
      }
      std::vector<std::uint8_t>& received = at->second.received;
      received.insert(received.end(), buffer, buffer + got);
      while (at != connections.end() && received.size() >= 4) {
        std::size_t length = 0;
        for (std::size_t b = 0; b < 4; ++b) {
          length |= static_cast<std::size_t>(received[b]) << (8 * b);
        }
        if (length < 2) {
          // hangUp destroys the vector that received refers to, so the loop is left at once, here
          // and below.
          at = hangUp(at);
          break;
        }
        if (received.size() < 4 + length) {
          break;
        }
        // Both are copied out before the erase, which moves the next frame to the front. An unload
        // request is the six bytes 02 00 00 00 01 02: length 2, version 1, kind 2.
        const std::uint8_t version = received[4];
        const std::uint8_t kind = received[5];
        received.erase(received.begin(),
                       received.begin() + static_cast<std::ptrdiff_t>(4 + length));
        // Frames of its own version only; anything else ends the connection unanswered.
        if (version != kVersion || (kind != kCall && kind != kUnload) ||
            (kind == kUnload && length != 2)) {
          at = hangUp(at);
          break;
        }
        const std::vector<std::uint8_t> reply =
            Reply(kind == kUnload ? 0 : 1, at->second.processId);
        [[maybe_unused]] const bool sent = SendAll(at->first, reply);
        if (kind == kUnload) {
          unloadRequested = true;
          ++unloadRequests_;
          at = hangUp(at);
          break;
        }
      }
    }
  }
  for (const auto& [fd, connection] : connections) {
    CloseFd(fd);
  }
}

}  // namespace recordmanager::testing
