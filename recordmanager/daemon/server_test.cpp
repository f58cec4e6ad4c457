#include "recordmanager/daemon/server.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recordmanager/butil/butil.h"
#include "recordmanager/client/client.h"
#include "recordmanager/daemon/session.h"
#include "recordmanager/engine/sqlite/sqlite_engine.h"
#include "recordmanager/testing/test_daemon.h"
#include "recordmanager/transport/socket_io.h"

namespace recordmanager {
namespace {

using testing::MakeRecord;

// A viewer's side of the record manager: its buffers, sized as the viewer sizes them, the name
// key buffer the file name's 12 characters and a zero.
struct Viewer : testing::Caller {
  std::array<std::uint8_t, 13> nameKey{};

  Status Open(const std::string& name) {
    nameKey.fill(0);
    std::memcpy(nameKey.data(), name.data(), std::min<std::size_t>(name.size(), 12));
    dataLength = 96;
    return Call(kOperationOpen, nameKey);
  }
  Status Stop() {
    dataLength = 96;
    return Call(kOperationStop, nameKey);
  }
};

int ButilStop() {
  auto engine = MakeSqliteEngine();
  std::ostringstream out;
  std::ostringstream err;
  const std::vector<std::string> arguments = {"-stop"};
  return RunButil(arguments, {.engine = *engine, .out = out, .err = err});
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MakeForecastFile(files_.File("#DSK_BTR.ROT"),
                              {MakeRecord("AAPL  260102", 'a'), MakeRecord("AAPL  260109", 'b'),
                               MakeRecord("MSFT  260109", 'c')});
    ASSERT_EQ(::chdir(files_.path().c_str()), 0);
  }
  testing::TemporaryDirectory files_;
  testing::TestDaemon daemon_;
};

TEST_F(ServerTest, OpenSearchCloseStopThroughTheDaemon) {
  Viewer viewer;
  ASSERT_TRUE(viewer.session.Connect());
  EXPECT_TRUE(viewer.session.Connected());
  EXPECT_EQ(viewer.Open("#DSK_BTR.ROT"), kStatusSuccess);
  EXPECT_NE(viewer.processId, 0);
  EXPECT_EQ(viewer.dataLength, 96);
  const std::uint16_t firstId = viewer.processId;

  struct Case {
    const char* key;
    Status status;
    const char* found;
    std::uint8_t fill;
  };
  const Case cases[] = {
      {"AAPL  999999", kStatusSuccess, "AAPL  260109", 'b'},
      {"GOOG  999999", kStatusSuccess, "AAPL  260109", 'b'},
      {"ZZZZ  999999", kStatusSuccess, "MSFT  260109", 'c'},
      {"AAA   999999", kStatusKeyNotFound, nullptr, 0},
      {"AAPL  260105", kStatusSuccess, "AAPL  260102", 'a'},
  };
  for (const Case& c : cases) {
    viewer.record.fill(0);
    EXPECT_EQ(viewer.Find(c.key), c.status) << c.key;
    // A failed search leaves the data length as it was, so the next one is offered 96 again.
    EXPECT_EQ(viewer.dataLength, 96) << c.key;
    if (c.found != nullptr) {
      EXPECT_EQ(viewer.Found(), c.found);
      EXPECT_EQ(viewer.record[95], c.fill);
      EXPECT_EQ(std::string(viewer.searchKey.begin(), viewer.searchKey.end()), c.found);
    }
    EXPECT_EQ(viewer.processId, firstId);
  }
  EXPECT_EQ(viewer.Call(7, viewer.searchKey), kStatusInvalidOperation);
  EXPECT_EQ(viewer.Call(-1, viewer.searchKey), kStatusInvalidOperation);
  EXPECT_EQ(viewer.Close(), kStatusSuccess);
  EXPECT_EQ(viewer.Close(), kStatusFileNotOpen);
  EXPECT_EQ(viewer.Find("AAPL  999999"), kStatusFileNotOpen);
  EXPECT_EQ(viewer.Open("nosuchfile"), kStatusFileNotFound);
  EXPECT_EQ(viewer.Stop(), kStatusSuccess);
  // The Stop ended the only session: the record manager unloads.
  EXPECT_TRUE(daemon_.WaitUntilUnloaded());
  Viewer late;
  EXPECT_FALSE(late.session.Connect());
}

TEST_F(ServerTest, BuffersAreNeverOverrun) {
  Viewer viewer;
  ASSERT_TRUE(viewer.session.Connect());
  ASSERT_EQ(viewer.Open("#DSK_BTR.ROT"), kStatusSuccess);
  // The caller's buffers are the middle of larger arrays; the guard bytes around must stay.
  std::array<std::uint8_t, 200> data{};
  std::array<std::uint8_t, 40> key{};
  struct Case {
    std::size_t dataSize;
    std::uint16_t dataLength;
    std::size_t keySize;
    Status status;
  };
  const Case cases[] = {
      {96, 96, 12, kStatusSuccess},
      {96, 65535, 12, kStatusSuccess},  // length says more than the buffer holds
      {95, 96, 12, kStatusDataBufferTooShort},
      {96, 95, 12, kStatusDataBufferTooShort},
      {96, 96, 11, kStatusKeyBufferTooShort},
  };
  for (const Case& c : cases) {
    data.fill(0xee);
    key.fill(0xee);
    std::memcpy(key.data() + 10, "ZZZZ  999999", std::min<std::size_t>(c.keySize, 12));
    std::span<std::uint8_t> dataBuffer(data.data() + 50, c.dataSize);
    std::span<std::uint8_t> keyBuffer(key.data() + 10, c.keySize);
    ParameterBlock block{.dataBuffer = dataBuffer,
                         .dataLength = c.dataLength,
                         .positionBlock = viewer.position,
                         .operation = kOperationGetLessThanOrEqual,
                         .keyBuffer = keyBuffer};
    std::uint16_t processId = 0;
    ASSERT_TRUE(viewer.session.Call(block, processId));
    EXPECT_EQ(block.status, c.status) << c.dataSize << " " << c.dataLength << " " << c.keySize;
    EXPECT_EQ(block.dataLength, c.status == kStatusSuccess ? 96 : c.dataLength);
    for (std::size_t i = 0; i < 50; ++i) {
      ASSERT_EQ(data[i], 0xee);
    }
    for (std::size_t i = 50 + c.dataSize; i < data.size(); ++i) {
      ASSERT_EQ(data[i], 0xee) << i;
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
      if (i < 10 || i >= 10 + c.keySize) {
        ASSERT_EQ(key[i], 0xee) << i;
      }
    }
  }
}

TEST_F(ServerTest, SessionsHaveTheirOwnIdentifiersAndFiles) {
  Viewer first;
  Viewer second;
  ASSERT_TRUE(first.session.Connect());
  ASSERT_TRUE(second.session.Connect());
  ASSERT_EQ(first.Open("#DSK_BTR.ROT"), kStatusSuccess);
  EXPECT_EQ(second.Call(kOperationClose, second.searchKey), kStatusFileNotOpen);
  EXPECT_NE(second.processId, 0);
  EXPECT_NE(first.processId, second.processId);
  // A position block handed to another session names no file there.
  second.position = first.position;
  EXPECT_EQ(second.Find("AAPL  999999"), kStatusFileNotOpen);
  EXPECT_EQ(first.Find("AAPL  999999"), kStatusSuccess);
}

TEST_F(ServerTest, StopRules) {
  // Two viewers: the first quits (Close, Butil -stop, Stop); the second keeps its record manager.
  Viewer first;
  Viewer second;
  ASSERT_TRUE(first.session.Connect());
  ASSERT_TRUE(second.session.Connect());
  ASSERT_EQ(first.Open("#DSK_BTR.ROT"), kStatusSuccess);
  ASSERT_EQ(second.Open("#DSK_BTR.ROT"), kStatusSuccess);
  EXPECT_EQ(first.Close(), kStatusSuccess);
  EXPECT_EQ(ButilStop(), 0);
  EXPECT_EQ(first.Stop(), kStatusSuccess);
  EXPECT_FALSE(first.session.Connected());
  EXPECT_FALSE(daemon_.Unloaded());
  EXPECT_EQ(second.Find("MSFT  999999"), kStatusSuccess);
  // A viewer that ends without a Stop does not unload a record manager nobody asked to unload.
  {
    Viewer passing;
    ASSERT_TRUE(passing.session.Connect());
    ASSERT_EQ(passing.Open("#DSK_BTR.ROT"), kStatusSuccess);
  }
  // The last viewer quits the same way: its Stop sees 0 and the record manager unloads.
  EXPECT_EQ(second.Close(), kStatusSuccess);
  EXPECT_EQ(ButilStop(), 0);
  EXPECT_FALSE(daemon_.Unloaded());
  EXPECT_EQ(second.Stop(), kStatusSuccess);
  EXPECT_TRUE(daemon_.WaitUntilUnloaded());
  EXPECT_NE(ButilStop(), 0);  // not loaded any more
}

TEST_F(ServerTest, UnloadRequestWithNoViewerUnloadsAtOnce) {
  EXPECT_EQ(ButilStop(), 0);
  EXPECT_TRUE(daemon_.WaitUntilUnloaded());
  struct stat info {};
  EXPECT_NE(::lstat((daemon_.directory() + "/socket").c_str(), &info), 0);
}

TEST_F(ServerTest, UnloadRequestWaitsForAViewerThatDisconnects) {
  Viewer viewer;
  ASSERT_TRUE(viewer.session.Connect());
  ASSERT_EQ(viewer.Open("#DSK_BTR.ROT"), kStatusSuccess);
  EXPECT_EQ(ButilStop(), 0);
  EXPECT_FALSE(daemon_.Unloaded());
  viewer.session.Disconnect();
  EXPECT_TRUE(daemon_.WaitUntilUnloaded());
}

TEST(IdleUnloadTimeTest, APositiveWholeNumberOfSecondsOrTheDefault) {
  using std::chrono::seconds;
  const struct {
    const char* value;
    seconds idle;
  } cases[] = {
      {"1", seconds(1)},
      {"900", seconds(900)},
      {"0030", seconds(30)},
      {"99999999999999999999999", kMaxIdleUnload},
      {nullptr, kDefaultIdleUnload},
      {"", kDefaultIdleUnload},
      {"0", kDefaultIdleUnload},
      {"000", kDefaultIdleUnload},
      {"-5", kDefaultIdleUnload},
      {"+5", kDefaultIdleUnload},
      {" 5", kDefaultIdleUnload},
      {"5 ", kDefaultIdleUnload},
      {"1.5", kDefaultIdleUnload},
      {"5s", kDefaultIdleUnload},
      {"0x10", kDefaultIdleUnload},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IdleUnloadTime(c.value), c.idle) << (c.value == nullptr ? "(unset)" : c.value);
  }
}

// A daemon that nobody has used for the idle time unloads by itself and removes its socket; an
// open session keeps it however long it waits, and the idle time counts from the session's end.
TEST(ServerIdleTest, UnloadsOnceNoSessionHasBeenOpenForTheIdleTime) {
  using namespace std::chrono_literals;
  {
    const auto started = std::chrono::steady_clock::now();
    testing::TestDaemon daemon(1s);
    EXPECT_TRUE(daemon.WaitUntilUnloaded());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    struct stat info {};
    EXPECT_NE(::lstat((daemon.directory() + "/socket").c_str(), &info), 0);
    ClientSession late;
    EXPECT_FALSE(late.Connect());
  }
  testing::TestDaemon daemon(1s);
  testing::Caller viewer;
  ASSERT_TRUE(viewer.session.Connect());
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(daemon.Unloaded());
  ASSERT_EQ(viewer.Find("AAPL  260109"), kStatusFileNotOpen);  // still served
  const auto ended = std::chrono::steady_clock::now();
  viewer.session.Disconnect();
  EXPECT_TRUE(daemon.WaitUntilUnloaded());
  EXPECT_GE(std::chrono::steady_clock::now() - ended, 1s);
}

// Sends raw bytes on a fresh connection, then reads until the daemon closes it. Returns true
// when the daemon closed the connection without answering.
bool DaemonHangsUpOn(const std::string& socket, const std::vector<std::uint8_t>& bytes) {
  int fd = -1;
  if (ConnectToSocket(socket, fd) != ConnectResult::kConnected) {
    return false;
  }
  SendAll(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  FrameReader reader;
  std::span<const std::uint8_t> payload;
  const FrameRead read = reader.Next(fd, payload);
  CloseFd(fd);
  return read == FrameRead::kClosed;
}

TEST_F(ServerTest, BadFramesEndOnlyTheirOwnSession) {
  Viewer viewer;
  ASSERT_TRUE(viewer.session.Connect());
  ASSERT_EQ(viewer.Open("#DSK_BTR.ROT"), kStatusSuccess);
  const std::string socket = daemon_.directory() + "/socket";
  std::vector<std::uint8_t> good;
  const ParameterBlock block{.dataBuffer = viewer.record,
                             .dataLength = 96,
                             .positionBlock = viewer.position,
                             .operation = kOperationGetLessThanOrEqual,
                             .keyBuffer = viewer.searchKey};
  EncodeCall(block, viewer.searchKey, good);
  std::vector<std::uint8_t> badVersion = good;
  badVersion[4] = 99;
  const std::vector<std::uint8_t> oversized = {0xff, 0xff, 0xff, 0x7f, 1, 1};
  std::vector<std::uint8_t> cutOff(good.begin(), good.end() - 5);
  const std::vector<std::vector<std::uint8_t>> cases = {badVersion, oversized, cutOff, {1, 2}};
  for (const auto& bytes : cases) {
    EXPECT_TRUE(DaemonHangsUpOn(socket, bytes));
    EXPECT_EQ(viewer.Find("AAPL  999999"), kStatusSuccess);
  }
}

TEST_F(ServerTest, StalledClientHoldsUpNobody) {
  int stalled = -1;
  ASSERT_EQ(ConnectToSocket(daemon_.directory() + "/socket", stalled), ConnectResult::kConnected);
  // Half a frame, and then nothing: its session waits; the others go on.
  const std::vector<std::uint8_t> half = {200, 0, 0, 0, kProtocolVersion, 1, 0};
  ASSERT_TRUE(SendAll(stalled, half));
  Viewer viewer;
  ASSERT_TRUE(viewer.session.Connect());
  EXPECT_EQ(viewer.Open("#DSK_BTR.ROT"), kStatusSuccess);
  EXPECT_EQ(viewer.Find("AAPL  999999"), kStatusSuccess);
  // The client dies in the middle of its request; the daemon carries on.
  CloseFd(stalled);
  EXPECT_EQ(viewer.Find("MSFT  999999"), kStatusSuccess);
  EXPECT_EQ(viewer.Stop(), kStatusSuccess);
  EXPECT_TRUE(daemon_.WaitUntilUnloaded());
}

// A connection that stops in the middle of a frame is hung up on once the partial-frame limit
// passes, and its session ends; one that waits between frames keeps its session however long.
// The limit is longer than the idle look, as the daemon's is: the session's waits that end idle
// in between (each followed by a look at its files) do not restart it.
TEST(ServerPartialFrameTest, AHalfFrameIsHungUpOnAWaitBetweenFramesIsNot) {
  using namespace std::chrono_literals;
  constexpr auto kLimit = std::chrono::milliseconds(kIdleLookMs) + 500ms;
  static_assert(kPartialFrameLimit > std::chrono::milliseconds(kIdleLookMs));
  testing::TemporaryDirectory files;
  testing::MakeForecastFile(files.File("F.DAT"), {MakeRecord("AAPL  260102", 'a')});
  ASSERT_EQ(::chdir(files.path().c_str()), 0);
  testing::TestDaemon daemon(kDefaultIdleUnload, kLimit);
  Viewer waiting;
  ASSERT_TRUE(waiting.session.Connect());
  ASSERT_EQ(waiting.Open("F.DAT"), kStatusSuccess);
  const std::uint16_t id = waiting.processId;

  int stalled = -1;
  ASSERT_EQ(ConnectToSocket(daemon.directory() + "/socket", stalled), ConnectResult::kConnected);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(SendAll(stalled, std::vector<std::uint8_t>{200, 0, 0, 0, kProtocolVersion, 1, 0}));
  // Waits far longer than the limit for the daemon's end of it (kIdle if it never comes).
  ASSERT_TRUE(SetReceiveTimeout(stalled, 4 * static_cast<int>(kLimit.count())));
  FrameReader reader;
  std::span<const std::uint8_t> payload;
  EXPECT_EQ(reader.Next(stalled, payload), FrameRead::kClosed);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, kLimit) << "not before the limit";
  CloseFd(stalled);

  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(waiting.Find("AAPL  999999"), kStatusSuccess);
  EXPECT_EQ(waiting.processId, id) << "the same session";
  // The stalled session has ended: the Stop of the only one left unloads.
  EXPECT_EQ(waiting.Stop(), kStatusSuccess);
  EXPECT_TRUE(daemon.WaitUntilUnloaded());
}

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// What a viewer's session holds in the daemon (here: in this process, beside the viewer's own
// end of the connection) stays within what the session cap counts for it.
TEST_F(ServerTest, AViewersSessionHoldsNoMoreDescriptorsThanCounted) {
  Viewer viewer;
  ASSERT_TRUE(viewer.session.Connect());
  ASSERT_EQ(viewer.Find("AAPL  999999"), kStatusFileNotOpen);  // the session is up
  const std::size_t connected = OpenDescriptors();
  ASSERT_EQ(viewer.Open("#DSK_BTR.ROT"), kStatusSuccess);
  ASSERT_EQ(viewer.Find("AAPL  999999"), kStatusSuccess);
  const std::size_t withFile = OpenDescriptors();
  // The connection's two ends (the viewer's and the session's) are both in `connected`.
  EXPECT_LE(withFile - connected + 1, kDescriptorsPerSession);
  EXPECT_GT(withFile, connected) << "the count sees the file's descriptors";
}

TEST(SessionCapTest, WhatTheDescriptorLimitLeavesRoomFor) {
  const struct {
    std::uint64_t limit;
    std::size_t sessions;
  } cases[] = {
      {0, 1},
      {kDaemonDescriptors, 1},
      {kDaemonDescriptors + 2 * kDescriptorsPerSession - 1, 1},
      {kDaemonDescriptors + 2 * kDescriptorsPerSession, 2},
      {1024, (1024 - kDaemonDescriptors) / kDescriptorsPerSession},
      {kDaemonDescriptors + kMaxSessions * kDescriptorsPerSession, kMaxSessions},
      {1u << 20, kMaxSessions},
      {UINT64_MAX, kMaxSessions},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionCap(c.limit), c.sessions) << c.limit;
  }
}

TEST_F(ServerTest, RefusesPeersOfAnotherUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as another user";
  }
  const std::string socket = daemon_.directory() + "/socket";
  int results[2];
  ASSERT_EQ(::pipe(results), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another user as the peer (the effective uid), still able to reach the root-only
    // directory (the file-system uid).
    if (::seteuid(65534) != 0) {
      ::_exit(3);
    }
    ::setfsuid(0);
    int fd = -1;
    char answer = 'x';
    if (ConnectToSocket(socket, fd) == ConnectResult::kConnected) {
      std::vector<std::uint8_t> frame;
      EncodeUnload(frame);
      SendAll(fd, frame);
      FrameReader reader;
      std::span<const std::uint8_t> payload;
      answer = reader.Next(fd, payload) == FrameRead::kClosed ? 'r' : 'a';
    }
    [[maybe_unused]] const ssize_t n = ::write(results[1], &answer, 1);
    ::_exit(0);
  }
  ::close(results[1]);
  char answer = 0;
  ASSERT_EQ(::read(results[0], &answer, 1), 1);
  ::close(results[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(answer, 'r');  // connected, then hung up on without an answer
  EXPECT_FALSE(daemon_.Unloaded());
}

TEST(ServerDirectoryTest, RefusesADirectoryThatIsNotTheUsersOwn) {
  testing::TemporaryDirectory temporary;
  auto engine = MakeSqliteEngine();
  const std::string open = temporary.File("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  const std::string target = temporary.File("target");
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  const std::string link = temporary.File("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::vector<std::pair<std::string, std::string>> cases = {{open, "must have mode 0700"},
                                                            {link, "is not a directory"}};
  if (::geteuid() == 0) {
    const std::string foreign = temporary.File("foreign");
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    cases.emplace_back(foreign, "belongs to another user");
  }
  for (const auto& [path, message] : cases) {
    Server server(path, *engine);
    const Outcome listened = server.Listen();
    EXPECT_FALSE(listened.ok()) << path;
    EXPECT_NE(listened.detail.find(message), std::string::npos) << listened.detail;
  }
  struct stat info {};
  EXPECT_NE(::lstat((target + "/socket").c_str(), &info), 0);
}

TEST(ServerDirectoryTest, ReplacesAStaleSocket) {
  testing::RecordManagerDirectory directory;
  ASSERT_EQ(::chmod(directory.path().c_str(), 0700), 0);
  // A socket file nobody listens on, as a daemon that was killed leaves it.
  int fd = -1;
  const Outcome listened = ListenOnSocket(directory.SocketPath(), fd);
  ASSERT_TRUE(listened.ok()) << listened.detail;
  CloseFd(fd);
  auto engine = MakeSqliteEngine();
  Server server(directory.path(), *engine);
  const Outcome serving = server.Listen();
  ASSERT_TRUE(serving.ok()) << serving.detail;
  std::thread thread([&] { server.Run(); });
  ClientSession session;
  EXPECT_TRUE(session.Connect());
  // A second daemon in the same directory finds the first one answering and gives up.
  Server second(directory.path(), *engine);
  const Outcome refused = second.Listen();
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.detail.find("already running"), std::string::npos) << refused.detail;
  server.Shutdown();
  thread.join();
}

// A held connection whose daemon has gone: the call that finds it out goes to a daemon that
// took its place, if there is one, and otherwise fails and leaves the session disconnected.
TEST(ServerDirectoryTest, ACallAfterTheDaemonWentFindsItsSuccessor) {
  testing::RecordManagerDirectory directory;
  testing::TemporaryDirectory files;
  testing::MakeForecastFile(files.File("F.DAT"), {MakeRecord("AAPL  260102", 'a')});
  ASSERT_EQ(::chdir(files.path().c_str()), 0);
  auto engine = MakeSqliteEngine();
  Viewer viewer;
  {
    Server first(directory.path(), *engine);
    const Outcome listened = first.Listen();
    ASSERT_TRUE(listened.ok()) << listened.detail;
    std::thread thread([&] { first.Run(); });
    ASSERT_TRUE(viewer.session.Connect());
    ASSERT_EQ(viewer.Open("F.DAT"), kStatusSuccess);
    first.Shutdown();  // cuts every session off
    thread.join();
  }
  ASSERT_TRUE(viewer.session.Connected()) << "the client has not looked yet";
  {
    Server second(directory.path(), *engine);
    const Outcome listened = second.Listen();
    ASSERT_TRUE(listened.ok()) << listened.detail;
    std::thread thread([&] { second.Run(); });
    // The old position block names nothing in the new daemon, but the call reaches it.
    EXPECT_EQ(viewer.Find("AAPL  999999"), kStatusFileNotOpen);
    EXPECT_EQ(viewer.Open("F.DAT"), kStatusSuccess);
    EXPECT_EQ(viewer.Find("AAPL  999999"), kStatusSuccess);
    second.Shutdown();
    thread.join();
  }
  EXPECT_EQ(viewer.Find("AAPL  999999"), -1) << "no daemon at all";
  EXPECT_FALSE(viewer.session.Connected());
}

// A leaving daemon serves every connection that reached its queue, however late: one that comes
// just as the daemon is about to leave (its socket gone, the linger over; its client found the
// socket before it went) is answered, and the daemon leaves once that session has ended.
TEST(ServerLeavingTest, AConnectionThatReachesTheQueueAsTheDaemonLeavesIsServed) {
  testing::RecordManagerDirectory directory;
  auto engine = MakeSqliteEngine();
  Server server(directory.path(), *engine, std::chrono::milliseconds(50));
  const Outcome listened = server.Listen();
  ASSERT_TRUE(listened.ok()) << listened.detail;
  // The client's way to the socket, found before the daemon removed its name.
  const std::string found = directory.path() + "/found";
  ASSERT_EQ(::link(directory.SocketPath().c_str(), found.c_str()), 0);
  std::vector<std::uint8_t> request;
  EncodeStatusRequest(request);
  std::atomic<int> late = -1;
  std::thread thread([&] {
    server.Run([&] {
      int fd = -1;
      if (late < 0 && ConnectToSocket(found, fd) == ConnectResult::kConnected) {
        EXPECT_TRUE(SendAll(fd, request));
        late = fd;
      }
    });
  });
  for (int i = 0; i < 500 && late < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(late, 0) << "the daemon did not come to leave";
  ASSERT_TRUE(SetReceiveTimeout(late, 5000));
  FrameReader reader;
  std::span<const std::uint8_t> payload;
  EXPECT_EQ(reader.Next(late, payload), FrameRead::kFrame) << "hung up on unanswered";
  StatusAnswer answer;
  EXPECT_TRUE(DecodeStatusAnswer(payload, answer));
  EXPECT_EQ(answer.state, DaemonState::kLeaving);
  CloseFd(late);
  thread.join();
}

}  // namespace
}  // namespace recordmanager
