#include "recordmanager/client.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

#include "recordmanager/protocol.h"
#include "recordmanager/user_directory.h"

namespace recordmanager {

std::string ResolveFileName(const std::string& name) {
  if (!name.empty() && name.front() == '/') {
    return name;
  }
  char directory[PATH_MAX];
  if (::getcwd(directory, sizeof(directory)) == nullptr) {
    return {};
  }
  std::string path(directory);
  if (path.back() != '/') {
    path += '/';
  }
  return path + name;
}

ClientSession::ClientSession(std::chrono::milliseconds replyTimeout)
    : replyTimeoutMs_(static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
          replyTimeout.count(), 1, std::numeric_limits<int>::max()))) {}

ClientSession::~ClientSession() {
  Disconnect();
}

bool ClientSession::Connect() {
  Disconnect();
  const std::string directory = UserDirectoryPath();
  const uid_t uid = ::getuid();
  // A directory someone else controls may hold someone else's daemon.
  if (CheckUserDirectory(directory, uid, false) != DirectoryCheck::kUsable) {
    return false;
  }
  int fd = -1;
  if (ConnectToSocket(directory + "/" + std::string(kSocketName), fd, replyTimeoutMs_) !=
      ConnectResult::kConnected) {
    return false;
  }
  uid_t peerUid = 0;
  pid_t peerPid = 0;
  if (!PeerCredentials(fd, peerUid, peerPid) || peerUid != uid) {
    CloseFd(fd);
    return false;
  }
  reader_ = FrameReader();
  if (!reader_.SetWaitTimeout(fd, replyTimeoutMs_)) {
    CloseFd(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void ClientSession::Disconnect() {
  CloseFd(fd_);
  fd_ = -1;
}

bool ClientSession::Exchange(bool resend, std::span<const std::uint8_t>& payload) {
  if (fd_ < 0) {
    return false;
  }
  bool timedOut = false;
  if (!SendAll(fd_, frame_, &timedOut)) {
    // Nothing of the frame reached a daemon that would read it: the session had ended (the
    // daemon was restarted, or cut its sessions off) before this call. A daemon that takes
    // nothing for the whole timeout is not asked again.
    if (timedOut || !resend || !Connect() || !SendAll(fd_, frame_)) {
      Disconnect();
      return false;
    }
  }
  // No answer in time (kIdle) counts as a lost connection: the daemon has stopped serving.
  if (reader_.Next(fd_, payload) != FrameRead::kFrame) {
    Disconnect();
    return false;
  }
  return true;
}

bool ClientSession::Call(ParameterBlock& block, std::uint16_t& processId) {
  // Only what the operation reads goes out: the full path of an Open's file name, or the
  // search key; the other operations read no key.
  std::span<const std::uint8_t> key;
  if (block.operation == kOperationOpen) {
    const auto end = std::find(block.keyBuffer.begin(), block.keyBuffer.end(), 0);
    const std::string path = ResolveFileName(std::string(block.keyBuffer.begin(), end));
    pathKey_.assign(path.begin(), path.end());
    pathKey_.push_back(0);
    // A path too long to carry is sent empty, which the daemon refuses as a file name.
    if (path.empty() || pathKey_.size() > kMaxKeySize) {
      pathKey_.clear();
    }
    key = pathKey_;
  } else if (block.operation == kOperationGetLessThanOrEqual) {
    key = block.keyBuffer.first(std::min(block.keyBuffer.size(), kKeyLength));
  }
  EncodeCall(block, key, frame_);
  std::span<const std::uint8_t> payload;
  ReplyView reply;
  if (!Exchange(true, payload)) {
    return false;
  }
  if (!DecodeReply(payload, reply)) {
    Disconnect();
    return false;
  }
  std::copy(reply.position.begin(), reply.position.end(), block.positionBlock.begin());
  const std::size_t dataRoom =
      std::min(static_cast<std::size_t>(block.dataLength), block.dataBuffer.size());
  std::copy_n(reply.data.begin(), std::min(reply.data.size(), dataRoom), block.dataBuffer.begin());
  std::copy_n(reply.key.begin(), std::min(reply.key.size(), block.keyBuffer.size()),
              block.keyBuffer.begin());
  block.dataLength = reply.dataLength;
  block.status = reply.status;
  processId = reply.processId;
  // A Stop ends the session: the daemon hangs up after its answer, so this side is closed now
  // rather than whenever the hang-up is seen.
  if (block.operation == kOperationStop) {
    Disconnect();
  }
  return true;
}

bool ClientSession::RequestUnload(std::uint16_t& othersOpen) {
  EncodeUnload(frame_);
  std::span<const std::uint8_t> payload;
  ReplyView reply;
  const bool answered =
      Exchange(false, payload) && DecodeReply(payload, reply) && reply.status == kStatusSuccess;
  othersOpen = answered ? reply.dataLength : 0;
  Disconnect();
  return answered;
}

}  // namespace recordmanager
