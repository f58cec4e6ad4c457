// The client side of the record manager: one connection to the user's daemon is one session.
// The viewer's record manager call and Butil -stop use it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "recordmanager/protocol.h"
#include "recordmanager/status.h"

namespace recordmanager {

// One request, in the caller's own buffers.
struct CallBuffers {
  std::int16_t operation = 0;
  std::span<std::uint8_t, kPositionBlockSize> positionBlock;  // in and out
  std::span<std::uint8_t> dataBuffer;                         // the caller's whole data buffer
  std::uint16_t dataLength = 0;                               // in: offered; out: returned
  std::span<std::uint8_t> keyBuffer;  // the caller's real key buffer, in and out
  std::uint8_t keyNumber = 0;
};

struct CallReply {
  bool accepted = false;
  Status status = 0;
  std::uint16_t processId = 0;
};

class ClientSession {
 public:
  ClientSession() = default;
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Connects to the daemon in the user's directory (see user_directory.h). False when no daemon
  // of this user accepts connections there, or the directory is not the user's own.
  bool Connect();
  // The connection is held and the daemon has not closed it.
  bool Alive();
  void Disconnect();

  // One request carrying `processId` (0 = none held yet; the session's first accepted request is
  // answered with its identifier). False on transport failure, which also disconnects. Sends at
  // most min(dataLength, dataBuffer.size()) data bytes and the key buffer as it is, and writes
  // back no more than either buffer holds, whatever the daemon answers. For Open, the key
  // buffer's name (up to a zero byte) is resolved against the current directory and sent as a
  // full path. A Stop ends the session: the connection is closed after its answer.
  bool Call(std::uint16_t processId, CallBuffers& buffers, CallReply& reply);

  // Asks the daemon to unload once no other session is open. Ends this session.
  bool RequestUnload();

  // The daemon's process, as the kernel saw it when the connection was made (0 if unknown).
  pid_t DaemonPid() const { return daemonPid_; }

 private:
  bool Exchange(ReplyFrame& reply);

  int fd_ = -1;
  pid_t daemonPid_ = 0;
  std::vector<std::uint8_t> frame_;
  std::vector<std::uint8_t> payload_;
  std::vector<std::uint8_t> pathKey_;
  ReplyFrame reply_;
};

// The full path for an Open's file name: the name itself when absolute, else the current
// directory joined with it. Empty when the current directory cannot be found.
std::string ResolveFileName(const std::string& name);

}  // namespace recordmanager
