#include "recordmanager/client/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <limits>

#include "dossupport/busy_wait.h"
#include "dossupport/fd_io.h"
#include "recordmanager/contract/protocol.h"
#include "recordmanager/transport/user_directory.h"

namespace recordmanager {

namespace {

// Where the program watches its end, how long a call's answer is waited for in a plain blocking
// receive before the wait moves to poll() with the program's end: nearly every answer comes
// well within it, and a receive woken by its answer costs less than a poll() woken by it. A
// signal cuts the receive short, so only a typed break waits for it to run out.
constexpr int kQuickAnswerMs = 20;

}  // namespace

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
  directory_ = UserDirectoryPath();
  const uid_t uid = ::getuid();
  // A directory someone else controls may hold someone else's daemon.
  if (!CheckUserDirectory(directory_, uid, false).ok()) {
    return false;
  }
  const std::string socketPath = directory_ + "/" + std::string(kSocketName);
  int fd = -1;
  if (ConnectToSocket(socketPath, fd, replyTimeoutMs_) != ConnectResult::kConnected) {
    return false;
  }
  uid_t peerUid = 0;
  pid_t peerPid = 0;
  if (!PeerCredentials(fd, peerUid, peerPid) || peerUid != uid) {
    CloseFd(fd);
    return false;
  }
  daemonPid_ = peerPid;
  struct stat info {};
  socketInode_ = ::lstat(socketPath.c_str(), &info) == 0 ? info.st_ino : 0;
  silent_ = MarkedSilent();
  reader_ = FrameReader();
  reader_.SetSpin(dossupport::kAnswerSpin);
  // Where the program watches its end, an answer that does not come at once is waited for in
  // poll() with it; elsewhere the receive blocks under the socket's timeout.
  const bool watched = dossupport::CurrentInterruption() != nullptr;
  if (watched) {
    reader_.SetWait([this](int socket) {
      pollfd readable{socket, POLLIN, 0};
      waited_ = dossupport::WaitFor(std::span(&readable, 1), deadline_, true);
      return waited_ == dossupport::WaitResult::kReady;
    });
  }
  if (!reader_.SetWaitTimeout(fd, watched ? kQuickAnswerMs : WaitMs()) ||
      !SetSendTimeout(fd, WaitMs())) {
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

int ClientSession::WaitMs() const {
  return silent_ ? std::min(replyTimeoutMs_, static_cast<int>(kSilentDaemonWait.count()))
                 : replyTimeoutMs_;
}

namespace {

std::string SilentMarkPath(const std::string& directory) {
  return directory + "/" + std::string(kSilentMarkName);
}

}  // namespace

void ClientSession::MarkSilent() {
  if (daemonPid_ <= 0) {
    return;
  }
  const std::string mark = std::to_string(daemonPid_) + " " + std::to_string(socketInode_) + "\n";
  const int fd = ::open(SilentMarkPath(directory_).c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    [[maybe_unused]] const bool written = dossupport::WriteAll(fd, mark).ok();
    ::close(fd);
  }
}

bool ClientSession::MarkedSilent() const {
  std::ifstream in(SilentMarkPath(directory_));
  long long pid = 0;
  unsigned long long inode = 0;
  return in >> pid >> inode && pid == daemonPid_ && inode == socketInode_;
}

void ClientSession::Answered() {
  if (!silent_) {
    return;
  }
  // The daemon serves again: no client need count it silent any more.
  if (MarkedSilent()) {
    ::unlink(SilentMarkPath(directory_).c_str());
  }
  silent_ = false;
  if (dossupport::CurrentInterruption() == nullptr) {
    reader_.SetWaitTimeout(fd_, WaitMs());
  }
  SetSendTimeout(fd_, WaitMs());
}

bool ClientSession::Send(Exchanged& outcome) {
  if (dossupport::CurrentInterruption() != nullptr) {
    if (SendWithin(fd_, frame_, deadline_, waited_)) {
      return true;
    }
    outcome = waited_ == dossupport::WaitResult::kTimedOut ? Exchanged::kNoAnswer
              : waited_ == dossupport::WaitResult::kEnding ? Exchanged::kGivenUp
                                                           : Exchanged::kNotConnected;
    return false;
  }
  bool timedOut = false;
  if (SendAll(fd_, frame_, &timedOut)) {
    return true;
  }
  outcome = timedOut ? Exchanged::kNoAnswer : Exchanged::kNotConnected;
  return false;
}

Exchanged ClientSession::Exchange(bool resend, std::span<const std::uint8_t>& payload) {
  if (fd_ < 0) {
    return Exchanged::kNotConnected;
  }
  deadline_ = dossupport::WaitClock::now() + std::chrono::milliseconds(WaitMs());
  const auto fail = [this](Exchanged outcome) {
    Disconnect();
    if (outcome == Exchanged::kNoAnswer) {
      MarkSilent();
    }
    return outcome;
  };
  Exchanged failed = Exchanged::kNotConnected;
  if (!Send(failed)) {
    if (failed != Exchanged::kNotConnected) {
      return fail(failed);
    }
    // A daemon that refused the connection has said why before hanging up (its status
    // answer): that is its answer. The peer is gone, so the read does not wait.
    if (reader_.Next(fd_, payload) == FrameRead::kFrame) {
      return Exchanged::kAnswered;
    }
    // Nothing of the frame reached a daemon that would read it: the session had ended (the
    // daemon was restarted, or cut its sessions off) before this call.
    failed = Exchanged::kNotConnected;
    if (!resend || !Connect() || !Send(failed)) {
      return fail(failed);
    }
  }
  // No answer in time (kIdle) counts as a lost connection: the daemon has stopped serving,
  // unless the wait was given up because the program is ending.
  switch (reader_.Next(fd_, payload)) {
    case FrameRead::kFrame:
      Answered();
      return Exchanged::kAnswered;
    case FrameRead::kIdle:
      return fail(dossupport::CurrentInterruption() != nullptr &&
                          waited_ == dossupport::WaitResult::kEnding
                      ? Exchanged::kGivenUp
                      : Exchanged::kNoAnswer);
    case FrameRead::kClosed:
      return fail(Exchanged::kHungUp);
    case FrameRead::kMalformed:
      break;
  }
  return fail(Exchanged::kMalformed);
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
  if (Exchange(true, payload) != Exchanged::kAnswered) {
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

Exchanged ClientSession::AskStatus(StatusAnswer& answer, bool loader) {
  EncodeStatusRequest(frame_, loader);
  std::span<const std::uint8_t> payload;
  Exchanged outcome = Exchange(false, payload);
  if (outcome == Exchanged::kAnswered && !DecodeStatusAnswer(payload, answer)) {
    outcome = Exchanged::kMalformed;
  }
  Disconnect();
  return outcome;
}

Exchanged ClientSession::RequestUnload(std::uint16_t& othersOpen) {
  othersOpen = 0;
  Exchanged outcome = Exchanged::kNotConnected;
  // The layout every version since it came in takes, then those of the earlier versions.
  for (std::size_t attempt = 0; attempt <= kEarlierVersions.size(); ++attempt) {
    if (attempt > 0 && !Connect()) {
      break;
    }
    EncodeUnload(frame_, attempt == 0 ? kFixedVersion : kEarlierVersions[attempt - 1]);
    std::span<const std::uint8_t> payload;
    outcome = Exchange(false, payload);
    Status status = 0;
    if (outcome == Exchanged::kAnswered &&
        (!DecodeUnloadAnswer(payload, status, othersOpen) || status != kStatusSuccess)) {
      outcome = Exchanged::kMalformed;
    }
    if (outcome != Exchanged::kHungUp) {
      break;
    }
  }
  if (outcome != Exchanged::kAnswered) {
    othersOpen = 0;  // what a refused answer held counts for nothing
  }
  Disconnect();
  return outcome;
}

DaemonReport FindDaemon(std::chrono::milliseconds replyTimeout, bool loader) {
  DaemonReport report;
  ClientSession session(replyTimeout);
  if (!session.Connect()) {
    return report;
  }
  report.pid = session.DaemonPid();
  switch (session.AskStatus(report.answer, loader)) {
    case Exchanged::kAnswered:
      break;
    case Exchanged::kNotConnected:
    case Exchanged::kGivenUp:
      // Gone between the connection and the request, or not waited for.
      report.found = DaemonFound::kNone;
      return report;
    case Exchanged::kNoAnswer:
      report.found = DaemonFound::kSilent;
      return report;
    case Exchanged::kHungUp:
    case Exchanged::kMalformed:
      report.found = DaemonFound::kEarlierVersion;
      return report;
  }
  if (report.answer.protocol != kProtocolVersion) {
    report.found = DaemonFound::kOtherVersion;
  } else if (report.answer.state == DaemonState::kServing) {
    report.found = DaemonFound::kServing;
  } else if (report.answer.state == DaemonState::kFull) {
    report.found = DaemonFound::kFull;
  } else {
    report.found = DaemonFound::kLeaving;
  }
  return report;
}

}  // namespace recordmanager
