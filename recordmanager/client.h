// The client side of the record manager: one connection to the user's daemon is one session.
// The viewer's record manager call and Butil -stop use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "recordmanager/contract.h"
#include "recordmanager/socket_io.h"

namespace recordmanager {

// The longest a client waits for the daemon to take a call or to answer it: well past the
// storage engine's longest lock wait, so that only a daemon that has stopped serving runs it out.
inline constexpr std::chrono::milliseconds kReplyTimeout{30000};

class ClientSession {
 public:
  // `replyTimeout`: how long connecting, sending a call and waiting for its answer may each take
  // before the call counts as not carried out.
  explicit ClientSession(std::chrono::milliseconds replyTimeout = kReplyTimeout);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Connects to the daemon in the user's directory (see user_directory.h). False when no daemon
  // of this user accepts connections there, or the directory is not the user's own.
  bool Connect();
  // A connection is held. Whether the daemon is still at its other end shows at the next call.
  bool Connected() const { return fd_ >= 0; }
  void Disconnect();

  // Carries out one operation: the call is made straight from the block's buffers and the
  // answer written straight back into them (status, position block, data length, and no more
  // data or key bytes than either buffer holds or the offered length allows). `processId`
  // receives the session's identifier. For Open, the key buffer's name (up to a zero byte) is
  // resolved against the current directory and sent as a full path.
  //
  // A held connection that the daemon has already hung up is found when the call cannot be
  // sent; the daemon never saw it, so it is sent once more on a new connection when one can be
  // made. False when the call could not be carried out (the session is then disconnected):
  // no daemon, the connection lost while the daemon had the call, or no answer within the
  // reply timeout. A Stop ends the session:
  // the connection is closed after its answer.
  bool Call(ParameterBlock& block, std::uint16_t& processId);

  // Asks the daemon to unload once no other session is open. Ends this session. `othersOpen`
  // receives the number of other sessions the unload waits for (0: it unloads now).
  bool RequestUnload(std::uint16_t& othersOpen);

 private:
  // Sends frame_ and reads the answer; false (disconnected) on any failure. `resend` allows one
  // new connection when the held one turns out to be gone before the frame went out.
  bool Exchange(bool resend, std::span<const std::uint8_t>& payload);

  int replyTimeoutMs_;
  int fd_ = -1;
  std::vector<std::uint8_t> frame_;
  std::vector<std::uint8_t> pathKey_;
  FrameReader reader_;
};

// The full path for an Open's file name: the name itself when absolute, else the current
// directory joined with it. Empty when the current directory cannot be found.
std::string ResolveFileName(const std::string& name);

}  // namespace recordmanager
