// The socket calls the daemon and its clients make, behind a few functions so that errno stays
// in here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "dossupport/interruption.h"
#include "recordmanager/contract/outcome.h"

namespace recordmanager {

enum class ConnectResult { kConnected, kNoDaemon, kError };

// Connects a stream socket to `path`. kNoDaemon when nothing listens there (no socket file, or
// a stale one that refuses connections). With `sendTimeoutMs` (0: no limit), neither the
// connect (which waits while the listener's queue is full) nor any later blocking send on the
// socket waits longer than that. The wait for a full queue also gives up (kError) once the
// program is ending (dossupport::CurrentInterruption).
ConnectResult ConnectToSocket(const std::string& path, int& fd, int sendTimeoutMs = 0);

// Binds and listens on `path`, creating the socket with access for its owner only. On failure
// the detail says which step failed and why.
Outcome ListenOnSocket(const std::string& path, int& fd);

// The peer's uid and pid as the kernel recorded them when it connected.
bool PeerCredentials(int fd, uid_t& uid, pid_t& pid);

// Sends every byte; false when the peer is gone or the socket failed. Never raises SIGPIPE.
// `timedOut`, when given, tells whether the failure was the socket's send timeout passing.
bool SendAll(int fd, std::span<const std::uint8_t> bytes, bool* timedOut = nullptr);

// Sends every byte as SendAll does; should the peer not take them all at once, `beforeWaiting`
// runs before the wait (the daemon's session lets go of what it holds between calls: a peer that
// stops reading must not keep it).
bool SendAllOrWait(int fd, std::span<const std::uint8_t> bytes,
                   const std::function<void()>& beforeWaiting);
// Sends every byte, waiting while the socket is full through dossupport::WaitFor (the terminal's
// keys read meanwhile), up to `deadline`. On failure `waited` tells whether the deadline passed
// (kTimedOut), the program is ending (kEnding) or the peer is gone (kReady).
bool SendWithin(int fd, std::span<const std::uint8_t> bytes,
                dossupport::WaitClock::time_point deadline, dossupport::WaitResult& waited);

enum class FrameRead { kFrame, kClosed, kMalformed, kIdle };

// Reads length-prefixed frames from a stream socket, taking in as much as the socket has with
// each receive: a frame that has arrived whole costs one system call, and bytes of the next
// frame read along with it are kept for the next call.
class FrameReader {
 public:
  // `partialFrameLimitMs`: once a frame has begun, the longest the reader waits for more of it,
  // however many of Next's waits end idle meanwhile; a frame left unfinished that long counts as
  // cut off (0: no limit).
  explicit FrameReader(int partialFrameLimitMs = 0) : partialFrameLimitMs_(partialFrameLimitMs) {}

  // The next frame's payload (length prefix checked and removed), valid until the next call.
  // kClosed when the peer closed the connection before a frame began or the socket failed;
  // kMalformed for a bad length or a frame cut off in the middle; kIdle when the socket's
  // receive timeout passed first (what has arrived of a frame is kept for the next call).
  FrameRead Next(int fd, std::span<const std::uint8_t>& payload);

  // Makes Next on `fd` give up with kIdle after `milliseconds` without a byte (0: wait without
  // limit). From then on the reader keeps the socket's receive timeout itself: shortened to the
  // partial-frame limit while a frame has begun, and set back for the next one.
  bool SetWaitTimeout(int fd, int milliseconds);

  // Makes Next, when a receive under the socket's timeout (kept short) brings nothing, wait for
  // bytes by calling `wait` (true once bytes can be read, false to give up, which Next reports as
  // kIdle) and then receive without blocking. An answer that comes at once costs one receive;
  // a slow one is waited for in `wait` with whatever else it watches.
  void SetWait(std::function<bool(int fd)> wait) { wait_ = std::move(wait); }

  // Makes Next, while nothing of a frame has arrived, try receives that do not block for up to
  // `bound` before it waits as it would otherwise (0: never): for an answer expected within
  // microseconds, which a receive that slept for it would have to be woken for. The wait that
  // follows is as long as without it.
  void SetSpin(std::chrono::steady_clock::duration bound) { spin_ = bound; }

 private:
  enum class Received { kBytes, kEnd, kTimeout, kStalled };
  // Receives at least once more into the buffer.
  Received ReceiveMore(int fd);

  int partialFrameLimitMs_ = 0;
  std::function<bool(int fd)> wait_;
  std::chrono::steady_clock::duration spin_{};
  int waitMs_ = 0;           // what SetWaitTimeout asked for
  int socketTimeoutMs_ = 0;  // what the socket has now, as this reader set it
  std::chrono::steady_clock::time_point lastBytesAt_;  // when bytes last came, with a limit
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // the first byte not yet handed out
  std::size_t end_ = 0;    // the end of what has been received
};

// Makes a blocking receive, or send, on `fd` give up after `milliseconds` (0: wait without
// limit).
bool SetReceiveTimeout(int fd, int milliseconds);
bool SetSendTimeout(int fd, int milliseconds);

void CloseFd(int fd);

}  // namespace recordmanager
