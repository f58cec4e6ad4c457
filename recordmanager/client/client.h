// The client side of the record manager: one connection to the user's daemon is one session.
// The viewer's record manager call and Butil -stop use it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "dossupport/interruption.h"
#include "recordmanager/contract/contract.h"
#include "recordmanager/contract/protocol.h"
#include "recordmanager/transport/socket_io.h"

namespace recordmanager {

// The longest a client waits for the daemon to take a call or to answer it: well past the
// record manager's longest lock wait, so that only a daemon that has stopped serving runs it out.
inline constexpr std::chrono::milliseconds kReplyTimeout{30000};
static_assert(kReplyTimeout > kLockWaitLimit,
              "a call that waits out a lock is answered before its client gives up");
// Once a daemon has let a call time out, the longest any client of the user waits for it again,
// until it answers: a silent daemon costs a program's run one timeout, not one for every call.
inline constexpr std::chrono::milliseconds kSilentDaemonWait{1000};
static_assert(kSilentDaemonWait < kReplyTimeout, "a silent daemon is waited for less, not more");

// How a request to the daemon went.
enum class Exchanged : std::uint8_t {
  kAnswered,
  kNotConnected,  // no daemon to send it to
  kHungUp,        // the daemon hung up without an answer (it took the request for another
                  // version's, or was cut off)
  kNoAnswer,      // no answer within the reply timeout
  kMalformed,     // an answer that is no answer to the request
  kGivenUp,       // the program is ending (dossupport::CurrentInterruption): not waited for
};

// Every wait of a session (connecting, sending, the answer) also watches the current
// interruption (dossupport/interruption.h): once the program is ending it gives up at once, or
// by the interruption's limit, and the call is not carried out.
//
// A call that gets no answer within the reply timeout leaves a mark in the user's directory
// naming the daemon; from then on every session with that daemon, of any program, waits at most
// kSilentDaemonWait, until the daemon answers again and the mark goes.
class ClientSession {
 public:
  // `replyTimeout`: how long connecting may take, and how long a call may take to be sent and
  // answered, before it counts as not carried out.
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
  // The daemon's process, as the kernel told when the connection was made (0 before).
  pid_t DaemonPid() const { return daemonPid_; }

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

  // Asks the daemon who it is (a status request, which every version since it came in answers
  // alike); `loader`: as a loader's check, which holds the daemon for the loader's program.
  // Ends this session.
  Exchanged AskStatus(StatusAnswer& answer, bool loader = false);

  // Asks the daemon to unload once no other session is open. Ends this session. `othersOpen`
  // receives the number of other sessions the unload waits for (0: it unloads now). A daemon
  // that hangs up on the request is asked again, on a new connection, in the layout of each
  // earlier version in turn, so that a daemon of any version can be unloaded.
  Exchanged RequestUnload(std::uint16_t& othersOpen);

 private:
  // Sends frame_ and reads the answer; disconnected on any failure. `resend` allows one new
  // connection when the held one turns out to be gone before the frame went out.
  Exchanged Exchange(bool resend, std::span<const std::uint8_t>& payload);
  // Sends frame_ on the held connection: true when it went out; else `outcome` says why not.
  bool Send(Exchanged& outcome);
  // How long this session waits for its daemon now.
  int WaitMs() const;
  // The mark of a silent daemon: left when a call has timed out, looked for at each connection,
  // taken away once the daemon answers.
  void MarkSilent();
  bool MarkedSilent() const;
  void Answered();

  int replyTimeoutMs_;
  int fd_ = -1;
  pid_t daemonPid_ = 0;
  std::string directory_;
  ino_t socketInode_ = 0;
  bool silent_ = false;
  dossupport::WaitClock::time_point deadline_;  // of the exchange under way
  dossupport::WaitResult waited_ = dossupport::WaitResult::kReady;
  std::vector<std::uint8_t> frame_;
  std::vector<std::uint8_t> pathKey_;
  FrameReader reader_;
};

// What answers at the user's socket.
enum class DaemonFound : std::uint8_t {
  kNone,            // nothing: no socket, a stale one, or the directory missing
  kServing,         // a daemon of this version that takes new sessions
  kLeaving,         // a daemon of this version that is unloading
  kFull,            // a daemon of this version that serves as many sessions as it can
  kOtherVersion,    // a daemon that answered as another protocol version does
  kEarlierVersion,  // a daemon that hung up on the status request: a version from before it
  kSilent,          // a daemon that took the connection but gave no answer in time
};

struct DaemonReport {
  DaemonFound found = DaemonFound::kNone;
  pid_t pid = 0;        // the daemon's process, but for kNone
  StatusAnswer answer;  // what it said, when it answered
};

// Asks the daemon in the user's directory who it is (`loader`: as a loader's check). The
// directory is taken as it is: one that is not the user's own counts as holding nothing.
DaemonReport FindDaemon(std::chrono::milliseconds replyTimeout = kReplyTimeout,
                        bool loader = false);

// The full path for an Open's file name: the name itself when absolute, else the current
// directory joined with it. Empty when the current directory cannot be found.
std::string ResolveFileName(const std::string& name);

}  // namespace recordmanager
