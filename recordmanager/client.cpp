#include "recordmanager/client.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "recordmanager/session.h"
#include "recordmanager/socket_io.h"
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
  if (ConnectToSocket(directory + "/" + std::string(kSocketName), fd) !=
      ConnectResult::kConnected) {
    return false;
  }
  uid_t peerUid = 0;
  pid_t peerPid = 0;
  if (!PeerCredentials(fd, peerUid, peerPid) || peerUid != uid) {
    CloseFd(fd);
    return false;
  }
  fd_ = fd;
  daemonPid_ = peerPid;
  return true;
}

bool ClientSession::Alive() {
  return fd_ >= 0 && ConnectionOpen(fd_);
}

void ClientSession::Disconnect() {
  CloseFd(fd_);
  fd_ = -1;
  daemonPid_ = 0;
}

bool ClientSession::Exchange(ReplyFrame& reply) {
  if (!SendAll(fd_, frame_) || ReceiveFrame(fd_, payload_) != FrameRead::kFrame ||
      !DecodeReply(payload_, reply)) {
    Disconnect();
    return false;
  }
  return true;
}

bool ClientSession::Call(std::uint16_t processId, CallBuffers& buffers, CallReply& reply) {
  reply = {};
  if (fd_ < 0) {
    return false;
  }
  const std::size_t dataSize = std::min(
      {static_cast<std::size_t>(buffers.dataLength), buffers.dataBuffer.size(), kMaxDataSize});
  std::span<const std::uint8_t> key =
      buffers.keyBuffer.first(std::min(buffers.keyBuffer.size(), kMaxKeySize));
  if (buffers.operation == kOperationOpen) {
    const auto end = std::find(buffers.keyBuffer.begin(), buffers.keyBuffer.end(), 0);
    const std::string path = ResolveFileName(std::string(buffers.keyBuffer.begin(), end));
    pathKey_.assign(path.begin(), path.end());
    pathKey_.push_back(0);
    // A path too long to carry is sent empty, which the daemon refuses as a file name.
    if (path.empty() || pathKey_.size() > kMaxKeySize) {
      pathKey_.clear();
    }
    key = pathKey_;
  }
  EncodeCall(processId, buffers.operation, buffers.keyNumber, buffers.dataLength,
             buffers.positionBlock, buffers.dataBuffer.first(dataSize), key, frame_);
  if (!Exchange(reply_)) {
    return false;
  }
  std::copy(reply_.position.begin(), reply_.position.end(), buffers.positionBlock.begin());
  std::copy_n(reply_.data.begin(), std::min(reply_.data.size(), dataSize),
              buffers.dataBuffer.begin());
  std::copy_n(reply_.key.begin(), std::min(reply_.key.size(), buffers.keyBuffer.size()),
              buffers.keyBuffer.begin());
  buffers.dataLength = reply_.dataLength;
  reply.accepted = true;
  reply.status = reply_.status;
  reply.processId = reply_.processId;
  // A Stop ends the session: the daemon hangs up after its answer, so this side is closed now
  // rather than whenever the hang-up is seen.
  if (buffers.operation == kOperationStop) {
    Disconnect();
  }
  return true;
}

bool ClientSession::RequestUnload() {
  if (fd_ < 0) {
    return false;
  }
  EncodeUnload(frame_);
  const bool answered = Exchange(reply_);
  Disconnect();
  return answered && reply_.status == kStatusSuccess;
}

}  // namespace recordmanager
