#include "recordmanager/transport/socket_io.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "recordmanager/contract/protocol.h"
#include "recordmanager/testing/test_daemon.h"

namespace recordmanager {
namespace {

std::vector<std::uint8_t> Frame(const std::string& payload) {
  std::vector<std::uint8_t> frame(kLengthPrefixSize + payload.size());
  for (std::size_t i = 0; i < kLengthPrefixSize; ++i) {
    frame[i] = static_cast<std::uint8_t>((payload.size() >> (8 * i)) & 0xff);
  }
  std::copy(payload.begin(), payload.end(), frame.begin() + kLengthPrefixSize);
  return frame;
}

struct SocketPair {
  int ends[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0); }
  ~SocketPair() {
    CloseFd(ends[0]);
    CloseFd(ends[1]);
  }
  void Send(const std::vector<std::uint8_t>& bytes) const { ASSERT_TRUE(SendAll(ends[1], bytes)); }
};

std::string Text(std::span<const std::uint8_t> payload) {
  return {payload.begin(), payload.end()};
}

TEST(FrameReaderTest, FramesArriveWholeTogetherOrInPieces) {
  SocketPair pair;
  FrameReader reader;
  std::span<const std::uint8_t> payload;

  // Two frames in one send, and a third's first bytes: each frame comes out whole, in order.
  std::vector<std::uint8_t> bytes = Frame("first");
  const std::vector<std::uint8_t> second = Frame("second");
  const std::vector<std::uint8_t> third = Frame(std::string(10000, 't'));
  bytes.insert(bytes.end(), second.begin(), second.end());
  bytes.insert(bytes.end(), third.begin(), third.begin() + 3);
  pair.Send(bytes);
  ASSERT_EQ(reader.Next(pair.ends[0], payload), FrameRead::kFrame);
  EXPECT_EQ(Text(payload), "first");
  ASSERT_EQ(reader.Next(pair.ends[0], payload), FrameRead::kFrame);
  EXPECT_EQ(Text(payload), "second");

  // The rest of the third arrives later, while the reader gives up waiting now and then.
  ASSERT_TRUE(SetReceiveTimeout(pair.ends[0], 20));
  EXPECT_EQ(reader.Next(pair.ends[0], payload), FrameRead::kIdle);
  pair.Send({third.begin() + 3, third.begin() + 5000});
  EXPECT_EQ(reader.Next(pair.ends[0], payload), FrameRead::kIdle);
  pair.Send({third.begin() + 5000, third.end()});
  ASSERT_EQ(reader.Next(pair.ends[0], payload), FrameRead::kFrame);
  EXPECT_EQ(Text(payload), std::string(10000, 't'));
  EXPECT_EQ(reader.Next(pair.ends[0], payload), FrameRead::kIdle);

  // The end of the stream between frames, and in the middle of one.
  CloseFd(pair.ends[1]);
  pair.ends[1] = -1;
  EXPECT_EQ(reader.Next(pair.ends[0], payload), FrameRead::kClosed);
  SocketPair cut;
  cut.Send({second.begin(), second.end() - 1});
  CloseFd(cut.ends[1]);
  cut.ends[1] = -1;
  FrameReader cutReader;
  EXPECT_EQ(cutReader.Next(cut.ends[0], payload), FrameRead::kMalformed);
}

TEST(FrameReaderTest, RefusesABadLengthAtOnce) {
  for (const std::vector<std::uint8_t>& prefix :
       {std::vector<std::uint8_t>{1, 0, 0, 0}, std::vector<std::uint8_t>{0xff, 0xff, 0xff, 0xff}}) {
    SocketPair pair;
    pair.Send(prefix);  // nothing follows: the length alone decides
    FrameReader reader;
    std::span<const std::uint8_t> payload;
    EXPECT_EQ(reader.Next(pair.ends[0], payload), FrameRead::kMalformed);
  }
}

// Sends pieces on a thread of its own, each after its delay from the one before; what is not
// sent yet when it goes out of scope is not sent.
class LaterSends {
 public:
  using Piece = std::pair<std::chrono::milliseconds, std::vector<std::uint8_t>>;
  LaterSends(int fd, std::vector<Piece> pieces)
      : thread_([this, fd, pieces = std::move(pieces)] {
          std::unique_lock lock(mutex_);
          for (const auto& [delay, bytes] : pieces) {
            if (cancelled_.wait_for(lock, delay, [this] { return cancel_; })) {
              return;
            }
            SendAll(fd, bytes);
          }
        }) {}
  ~LaterSends() {
    {
      std::lock_guard lock(mutex_);
      cancel_ = true;
    }
    cancelled_.notify_all();
    thread_.join();
  }
  LaterSends(const LaterSends&) = delete;
  LaterSends& operator=(const LaterSends&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cancelled_;
  bool cancel_ = false;
  std::thread thread_;
};

// With a partial-frame limit, a frame that stops coming for that long counts as cut off. A wait
// between frames is only idle, as is a wait shorter than the limit, and what arrived is kept.
TEST(FrameReaderTest, AFrameLeftUnfinishedPastTheLimitIsCutOff) {
  using namespace std::chrono_literals;
  SocketPair pair;
  const int fd = pair.ends[0];
  FrameReader reader(100);
  std::span<const std::uint8_t> payload;
  const std::vector<std::uint8_t> frame = Frame("stalled");
  const std::vector<std::uint8_t> head(frame.begin(), frame.begin() + 6);
  const std::vector<std::uint8_t> tail(frame.begin() + 6, frame.end());

  ASSERT_TRUE(reader.SetWaitTimeout(fd, 20));
  EXPECT_EQ(reader.Next(fd, payload), FrameRead::kIdle);
  pair.Send(head);
  EXPECT_EQ(reader.Next(fd, payload), FrameRead::kIdle);
  pair.Send(tail);
  ASSERT_EQ(reader.Next(fd, payload), FrameRead::kFrame);
  EXPECT_EQ(Text(payload), "stalled");

  // Waiting without a limit of its own: a frame that comes in pieces, gaps under the limit,
  // arrives whole; the wait for the next frame is again without limit, however long it is.
  ASSERT_TRUE(reader.SetWaitTimeout(fd, 0));
  {
    LaterSends sends(pair.ends[1], {{0ms, head}, {30ms, tail}, {300ms, Frame("late")}});
    ASSERT_EQ(reader.Next(fd, payload), FrameRead::kFrame);
    EXPECT_EQ(Text(payload), "stalled");
    ASSERT_EQ(reader.Next(fd, payload), FrameRead::kFrame);
    EXPECT_EQ(Text(payload), "late");
  }
  // A frame begun and then left alone is cut off. (Should the reader wait on, the rest comes
  // after a while and the frame arrives whole instead.)
  pair.Send(head);
  LaterSends rest(pair.ends[1], {{5s, tail}});
  EXPECT_EQ(reader.Next(fd, payload), FrameRead::kMalformed);

  // The waits that end idle add up: with a wait shorter than the limit, a frame begun and left
  // alone is cut off once the limit has passed since its last bytes, however often the caller
  // comes back in between.
  SocketPair other;
  FrameReader looking(100);
  ASSERT_TRUE(looking.SetWaitTimeout(other.ends[0], 20));
  other.Send(head);
  const auto sent = std::chrono::steady_clock::now();
  FrameRead read = FrameRead::kIdle;
  for (int i = 0; i < 50 && read == FrameRead::kIdle; ++i) {
    read = looking.Next(other.ends[0], payload);
  }
  EXPECT_EQ(read, FrameRead::kMalformed);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 100ms);
}

// A reader that tries receives that do not block before it waits gives what it would without:
// a frame, or the end of the stream, that comes during those tries or after them, and idle
// when nothing comes; with a plain receive, and with a wait of its own after it.
TEST(FrameReaderTest, TriesBeforeTheWaitChangeNoOutcome) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    std::chrono::milliseconds spin;
    std::chrono::milliseconds delay;  // before the peer sends the frame or ends the stream
    bool ends;
    bool comes;
    FrameRead expected;
  };
  const Case cases[] = {
      {"a frame within the tries", 5s, 20ms, false, true, FrameRead::kFrame},
      {"a frame after the tries", 1ms, 50ms, false, true, FrameRead::kFrame},
      {"the end within the tries", 5s, 20ms, true, true, FrameRead::kClosed},
      {"the end after the tries", 1ms, 50ms, true, true, FrameRead::kClosed},
      {"nothing", 1ms, 0ms, false, false, FrameRead::kIdle},
  };
  for (const bool ownWait : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (ownWait ? ", a wait of its own" : ""));
      SocketPair pair;
      const int fd = pair.ends[0];
      FrameReader reader;
      reader.SetSpin(c.spin);
      ASSERT_TRUE(reader.SetWaitTimeout(fd, c.comes ? 5000 : 20));
      if (ownWait) {
        reader.SetWait([&c](int socket) {
          pollfd readable{socket, POLLIN, 0};
          return ::poll(&readable, 1, c.comes ? 5000 : 20) > 0;
        });
      }
      std::thread peer;
      if (c.comes) {
        peer = std::thread([&pair, &c] {
          std::this_thread::sleep_for(c.delay);
          if (c.ends) {
            ::shutdown(pair.ends[1], SHUT_WR);
          } else {
            SendAll(pair.ends[1], Frame("answer"));
          }
        });
      }
      std::span<const std::uint8_t> payload;
      EXPECT_EQ(reader.Next(fd, payload), c.expected);
      if (c.expected == FrameRead::kFrame) {
        EXPECT_EQ(Text(payload), "answer");
      }
      if (peer.joinable()) {
        peer.join();
      }
    }
  }
}

// The socket file gives access to its owner alone from the moment it exists, whatever the
// umask; the umask is the process's own again afterwards.
TEST(ListenOnSocketTest, TheSocketIsItsOwnersAlone) {
  testing::TemporaryDirectory directory;
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    const std::string path = directory.File("socket" + std::to_string(mask));
    const mode_t previous = ::umask(mask);
    int fd = -1;
    const Outcome listening = ListenOnSocket(path, fd);
    const mode_t after = ::umask(previous);
    ASSERT_TRUE(listening.ok()) << listening.detail;
    CloseFd(fd);
    EXPECT_EQ(after, mask);
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u) << "under the umask " << mask;
  }
}

}  // namespace
}  // namespace recordmanager
