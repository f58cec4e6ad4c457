#include "dossupport/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace dossupport {
namespace {

// Both ends of a pipe or a socket pair, closed at the end.
struct Ends {
  int read = -1;
  int write = -1;
  ~Ends() {
    Close(read);
    Close(write);
  }
  static void Close(int& fd) {
    if (fd >= 0) {
      close(fd);
    }
    fd = -1;
  }
};

Ends MakePipe() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(pipe(fds), 0);
  return {fds[0], fds[1]};
}

Ends MakeSocketPair() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {fds[0], fds[1]};
}

std::string ReadToEnd(int fd) {
  std::string text;
  char buffer[65536];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

void DefaultBrokenPipes() {
  signal(SIGPIPE, SIG_DFL);
}

// More than any pipe or socket buffer holds, so that the writer must wait for the reader.
std::string Large() {
  std::string text(3 << 20, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char>('a' + i % 26);
  }
  return text;
}

TEST(WriteAllTest, EveryByteArrivesOnAPipeAndASocket) {
  const std::string text = Large();
  for (const bool socket : {false, true}) {
    for (const bool nonBlocking : {false, true}) {
      Ends ends = socket ? MakeSocketPair() : MakePipe();
      if (nonBlocking) {
        fcntl(ends.write, F_SETFL, fcntl(ends.write, F_GETFL) | O_NONBLOCK);
      }
      std::string received;
      std::thread reader([&] { received = ReadToEnd(ends.read); });
      const WriteResult result = WriteAll(ends.write, text);
      Ends::Close(ends.write);
      reader.join();
      EXPECT_TRUE(result.ok()) << socket << nonBlocking << ": " << result.Text();
      EXPECT_EQ(result.Text(), "");
      EXPECT_TRUE(received == text)
          << socket << nonBlocking << ": " << received.size() << " bytes of " << text.size();
    }
  }
}

std::atomic<int> interruptions{0};

void CountInterruption(int) {
  interruptions.fetch_add(1, std::memory_order_relaxed);
}

// A signal every 200 microseconds all through a write of 4 MiB (a handler without SA_RESTART,
// so that each one cuts the system call short, before a byte or after some) loses no byte and
// fails nothing.
TEST(WriteAllTest, SignalsAllThroughAWriteLoseNothing) {
  std::string text(4 << 20, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char>('a' + i % 23);
  }
  struct sigaction count {};
  count.sa_handler = CountInterruption;
  sigemptyset(&count.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGALRM, &count, &previous), 0);
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    Ends ends = socket ? MakeSocketPair() : MakePipe();
    // The signal goes to this thread only: the reader starts with it blocked.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &alarm, nullptr), 0);
    // A reader that pauses after each piece: the writer waits on a full pipe then, where a
    // signal cuts its write short before a byte.
    std::string received;
    std::thread reader([&] {
      char piece[65536];
      for (ssize_t got; (got = read(ends.read, piece, sizeof piece)) > 0;) {
        received.append(piece, static_cast<std::size_t>(got));
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
    ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr), 0);
    interruptions = 0;
    const itimerval every{{0, 200}, {0, 200}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
    const WriteResult result = WriteAll(ends.write, text);
    const itimerval stop{};
    setitimer(ITIMER_REAL, &stop, nullptr);
    Ends::Close(ends.write);
    reader.join();
    EXPECT_TRUE(result.ok()) << result.Text();
    EXPECT_TRUE(received == text) << received.size() << " bytes of " << text.size();
    EXPECT_GT(interruptions.load(), 0) << "no signal came during the write";
  }
  sigaction(SIGALRM, &previous, nullptr);
}

TEST(WriteAllTest, AVanishedSocketPeerIsAFailureNotASignal) {
  DefaultBrokenPipes();  // a SIGPIPE would end this test
  Ends ends = MakeSocketPair();
  Ends::Close(ends.read);
  const WriteResult result = WriteAll(ends.write, Large());
  EXPECT_EQ(result.error, EPIPE);
  EXPECT_FALSE(result.ok());
  EXPECT_FALSE(result.Text().empty());
}

TEST(WriteAllTest, FailuresComeBackAsTheirErrno) {
  EXPECT_EQ(WriteAll(-1, "x").error, EBADF);
  const int readOnly = open("/dev/null", O_RDONLY);
  ASSERT_GE(readOnly, 0);
  EXPECT_EQ(WriteAll(readOnly, "x").error, EBADF);
  close(readOnly);
  EXPECT_TRUE(WriteAll(-1, "").ok()) << "nothing to write, nothing asked";
}

// A blocking socket with a send timeout, whose peer reads nothing: once the buffer is full, the
// write fails with the timeout's EAGAIN rather than waiting on. (Should it wait all the same,
// the test ends the wait after a while by closing the peer, which fails it with EPIPE instead.)
TEST(WriteAllTest, ABlockingSocketsSendTimeoutEndsTheWrite) {
  Ends ends = MakeSocketPair();
  const timeval timeout{0, 50000};
  ASSERT_EQ(setsockopt(ends.write, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout), 0);
  const std::string text = Large();
  auto written = std::async(std::launch::async, [&] { return WriteAll(ends.write, text); });
  if (written.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    Ends::Close(ends.read);
  }
  const WriteResult result = written.get();
  EXPECT_EQ(result.error, EAGAIN) << result.Text();
}

// The process-wide SIGPIPE disposition, in one test: what the first call found is kept.
TEST(BrokenPipesTest, IgnoredAndGivenBackAsFound) {
  const auto disposition = [] {
    struct sigaction current {};
    sigaction(SIGPIPE, nullptr, &current);
    return current.sa_handler;
  };
  DefaultBrokenPipes();
  RestoreBrokenPipes();
  EXPECT_EQ(disposition(), SIG_DFL) << "nothing to give back before the first call";
  IgnoreBrokenPipes();
  EXPECT_EQ(disposition(), SIG_IGN);
  {
    Ends ends = MakePipe();
    Ends::Close(ends.read);
    EXPECT_EQ(WriteAll(ends.write, "to no reader").error, EPIPE);
  }
  RestoreBrokenPipes();
  EXPECT_EQ(disposition(), SIG_DFL) << "a child gets SIGPIPE as the program found it";
  IgnoreBrokenPipes();
  IgnoreBrokenPipes();
  EXPECT_EQ(disposition(), SIG_IGN);
  RestoreBrokenPipes();
  EXPECT_EQ(disposition(), SIG_DFL) << "a later call does not take the ignored one as found";
}

}  // namespace
}  // namespace dossupport
