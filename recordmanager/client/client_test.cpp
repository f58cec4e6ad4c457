#include "recordmanager/client/client.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recordmanager/testing/test_daemon.h"
#include "recordmanager/transport/socket_io.h"
#include "recordmanager/transport/user_directory.h"

namespace recordmanager {
namespace {

using namespace std::chrono_literals;

// A daemon's socket in a fresh RECORD_MANAGER_DIR whose daemon has stopped serving: it takes
// connections (or with `accepting` false, takes none and queues at most one) and never reads
// or answers. After `giveUp` it closes everything, so that a client that would wait for ever
// gets its end; GaveUp() tells whether that has happened.
class SilentDaemon {
 public:
  SilentDaemon(bool accepting, std::chrono::milliseconds giveUp) {
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = directory_.SocketPath();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listenFd_, 0), 0);
    thread_ = std::thread([this, accepting, giveUp] {
      std::unique_lock lock(mutex_);
      const auto deadline = std::chrono::steady_clock::now() + giveUp;
      while (!stop_ && std::chrono::steady_clock::now() < deadline) {
        if (accepting) {
          pollfd entry{listenFd_, POLLIN, 0};
          lock.unlock();
          if (::poll(&entry, 1, 10) == 1) {
            taken_.push_back(::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC));
          }
          lock.lock();
        } else {
          stopped_.wait_until(lock, deadline, [this] { return stop_; });
        }
      }
      gaveUp_ = !stop_;
      for (const int fd : taken_) {
        CloseFd(fd);
      }
      CloseFd(listenFd_);
    });
  }
  ~SilentDaemon() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
  }
  bool GaveUp() const { return gaveUp_; }
  std::string SocketPath() const { return directory_.SocketPath(); }

 private:
  testing::RecordManagerDirectory directory_;
  int listenFd_ = -1;
  std::vector<int> taken_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::atomic<bool> gaveUp_ = false;
  std::thread thread_;
};

bool CallClose(ClientSession& session) {
  std::array<std::uint8_t, kRecordLength> record{};
  PositionBlock position{};
  Key key{};
  ParameterBlock block{.dataBuffer = record,
                       .dataLength = kRecordLength,
                       .positionBlock = position,
                       .operation = kOperationClose,
                       .keyBuffer = key};
  std::uint16_t processId = 0;
  return session.Call(block, processId);
}

// A daemon that takes the call and never answers: the client gives up after its reply timeout
// and the call counts as not carried out, long before the daemon would hang up.
TEST(ClientTest, GivesUpOnADaemonThatNeverAnswers) {
  SilentDaemon daemon(true, 10s);
  ClientSession session(200ms);
  ASSERT_TRUE(session.Connect());
  EXPECT_FALSE(CallClose(session));
  EXPECT_FALSE(daemon.GaveUp()) << "the client waited until the daemon hung up";
  EXPECT_FALSE(session.Connected());
}

// A daemon that takes no connection, its queue full: connecting gives up the same way.
TEST(ClientTest, GivesUpOnADaemonThatTakesNoConnection) {
  SilentDaemon daemon(false, 10s);
  int queued[2] = {-1, -1};
  // The first connection fills the queue; as the kernel counts it, the next may fit as well.
  ASSERT_EQ(ConnectToSocket(daemon.SocketPath(), queued[0]), ConnectResult::kConnected);
  ConnectToSocket(daemon.SocketPath(), queued[1], 100);
  ClientSession session(200ms);
  EXPECT_FALSE(session.Connect());
  EXPECT_FALSE(daemon.GaveUp()) << "the client waited until the daemon went";
  CloseFd(queued[0]);
  CloseFd(queued[1]);
}

// A listener on the socket of a fresh RECORD_MANAGER_DIR that answers the first frame of one
// connection with `answer`, whatever it was, then waits for the client to go.
class AnsweringDaemon {
 public:
  explicit AnsweringDaemon(std::vector<std::uint8_t> answer) {
    EXPECT_EQ(ListenOnSocket(directory_.SocketPath(), listenFd_).status, kStatusSuccess);
    thread_ = std::thread([this, answer = std::move(answer)] {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      std::array<std::uint8_t, kFixedRequestSize> request{};
      if (fd >= 0 && ::recv(fd, request.data(), request.size(), MSG_WAITALL) > 0 &&
          SendAll(fd, answer)) {
        while (::recv(fd, request.data(), request.size(), 0) > 0) {
        }
      }
      CloseFd(fd);
    });
  }
  ~AnsweringDaemon() {
    ::shutdown(listenFd_, SHUT_RDWR);  // wakes an accept that nobody came to
    thread_.join();
    CloseFd(listenFd_);
  }

 private:
  testing::RecordManagerDirectory directory_;
  int listenFd_ = -1;
  std::thread thread_;
};

// A daemon is ours only when its status answer gives our protocol: one of a later protocol (its
// answer in the same layout, with what that version adds after it) or an earlier one is of
// another version, whatever its version byte says.
TEST(ClientTest, ADaemonOfAnotherProtocolIsNotTakenForOurs) {
  struct Case {
    std::uint8_t versionByte;
    std::uint8_t protocol;
    std::size_t added;  // bytes a later version adds to the answer
    DaemonFound found;
  };
  const Case cases[] = {
      {kProtocolVersion, kProtocolVersion, 0, DaemonFound::kServing},
      {kProtocolVersion + 1, kProtocolVersion + 1, 8, DaemonFound::kOtherVersion},
      {kFixedVersion, kProtocolVersion + 1, 0, DaemonFound::kOtherVersion},
      {255, 255, 0, DaemonFound::kOtherVersion},
      {kProtocolVersion, kProtocolVersion - 1, 0, DaemonFound::kOtherVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.protocol));
    std::vector<std::uint8_t> answer;
    EncodeStatusAnswer({.protocol = c.protocol, .pid = 4242, .build = "9.9"}, answer);
    answer[kLengthPrefixSize] = c.versionByte;
    answer.insert(answer.end(), c.added, 0x5a);
    const std::size_t length = answer.size() - kLengthPrefixSize;
    for (std::size_t i = 0; i < kLengthPrefixSize; ++i) {
      answer[i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    AnsweringDaemon daemon(answer);
    const DaemonReport report = FindDaemon(2s);
    EXPECT_EQ(report.found, c.found);
    EXPECT_EQ(report.answer.protocol, c.protocol);
  }
}

// A daemon's socket whose listener is another user is no daemon of ours, whatever it would say:
// the session refuses the connection before it sends a byte. (Made by root, which listens as
// that user.)
TEST(ClientTest, ASocketThatAnotherUserListensOnIsRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can listen as another user";
  }
  testing::RecordManagerDirectory directory;
  int ready[2] = {-1, -1};
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Bound as root in root's directory; the kernel gives the peer the user that listens.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = directory.SocketPath();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 ||
        ::listen(fd, 4) != 0 || ::write(ready[1], "r", 1) != 1) {
      ::_exit(1);
    }
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(ready[1]);
  char byte = 0;
  const bool listening = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (listening) {
    ClientSession session(1s);
    EXPECT_FALSE(session.Connect());
    EXPECT_EQ(FindDaemon(1s).found, DaemonFound::kNone);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(listening) << "the other user's listener was not made";
}

// The mark a silent daemon leaves names it by its process and its socket: the daemon's own mark
// goes once it answers again; a mark that names another process, or another socket (a daemon
// started again with the process number of one that fell silent), is another daemon's and stays.
TEST(ClientTest, TheSilentMarkNamesItsDaemonByProcessAndSocket) {
  testing::TemporaryDirectory files;
  testing::MakeForecastFile(files.File("F.DAT"), {testing::MakeRecord("AAPL  260102")});
  testing::TestDaemon daemon;
  const std::string socket = daemon.directory() + "/socket";
  const std::string mark = daemon.directory() + "/" + std::string(kSilentMarkName);
  struct stat info {};
  ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
  const auto pid = static_cast<long long>(::getpid());  // the daemon serves in this process
  const auto inode = static_cast<unsigned long long>(info.st_ino);
  struct Case {
    std::string marked;
    bool goes;
  };
  const Case cases[] = {
      {std::to_string(pid) + " " + std::to_string(inode) + "\n", true},
      {std::to_string(pid) + " " + std::to_string(inode + 1) + "\n", false},
      {std::to_string(pid + 1) + " " + std::to_string(inode) + "\n", false},
      {std::to_string(pid) + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marked);
    std::ofstream(mark) << c.marked;
    testing::Caller caller;
    ASSERT_EQ(caller.Open(files.File("F.DAT")), kStatusSuccess);
    EXPECT_EQ(caller.Close(), kStatusSuccess);
    EXPECT_EQ(std::ifstream(mark).good(), !c.goes);
  }
}

}  // namespace
}  // namespace recordmanager
