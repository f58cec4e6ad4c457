#include "recordmanager/client/client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "recordmanager/testing/test_daemon.h"
#include "recordmanager/transport/socket_io.h"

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

}  // namespace
}  // namespace recordmanager
