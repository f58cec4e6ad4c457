// The daemon that Btrieve starts, under a low limit on open descriptors and with many
// connections: it waits without spinning, tells a client it cannot serve at once, and goes on
// serving the sessions it has.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recordmanager/client/client.h"
#include "recordmanager/daemon/server.h"
#include "recordmanager/testing/test_daemon.h"
#include "recordmanager/transport/socket_io.h"

namespace recordmanager {
namespace {

using namespace std::chrono_literals;
using testing::Caller;
using testing::MakeRecord;

// Runs Btrieve with the descriptor limit at `soft` and `hard`; its exit code.
int BtrieveWithLimit(rlim_t soft, rlim_t hard) {
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit limit{soft, hard};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      ::_exit(126);
    }
    ::execl(BTRIEVE_PATH, "Btrieve", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The soft limit on open files of process `pid`, from /proc; -1 when not found.
long SoftFileLimit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream fields(line.substr(14));
      long soft = -1;
      fields >> soft;
      return soft;
    }
  }
  return -1;
}

// The processor time `pid` uses over one second, in clock ticks.
long CpuTicksOverASecond(pid_t pid) {
  const auto ticks = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    // Fields 14 and 15 (utime, stime); the first one read here is field 3.
    for (int i = 3; i <= 13; ++i) {
      fields >> field;
    }
    fields >> utime >> stime;
    return utime + stime;
  };
  const long before = ticks();
  std::this_thread::sleep_for(1s);
  return ticks() - before;
}

class ServerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MakeForecastFile(files_.File("F.DAT"),
                              {MakeRecord("AAPL  260102", 'a'), MakeRecord("MSFT  260109", 'c')});
    ASSERT_EQ(::chdir(files_.path().c_str()), 0);
  }
  void TearDown() override {
    for (const int fd : held_) {
      CloseFd(fd);
    }
    testing::KillProgramDaemon(directory_.path());
  }
  // A viewer with the file open and a search done.
  std::unique_ptr<Caller> Working() {
    auto caller = std::make_unique<Caller>();
    EXPECT_EQ(caller->Open("F.DAT"), kStatusSuccess);
    EXPECT_EQ(caller->Find("AAPL  999999"), kStatusSuccess);
    return caller;
  }
  void Hold(int connections) {
    for (int i = 0; i < connections; ++i) {
      int fd = -1;
      ASSERT_EQ(ConnectToSocket(directory_.SocketPath(), fd), ConnectResult::kConnected) << i;
      held_.push_back(fd);
    }
  }
  void CloseHeld() {
    for (const int fd : held_) {
      CloseFd(fd);
    }
    held_.clear();
  }
  // A new viewer's first call is not carried out, and that is known at once: the client's
  // own timeout (30 s) is far from used up. A loader is told why.
  void ExpectToldAtOnce() {
    const auto started = std::chrono::steady_clock::now();
    Caller late;
    EXPECT_EQ(late.Open("F.DAT"), -1);
    EXPECT_EQ(FindDaemon().found, DaemonFound::kFull);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
  // Once connections have closed, a new viewer is served again (the daemon sees the ends
  // in a moment).
  void ExpectServedAgain() {
    Status status = -1;
    for (int i = 0; i < 200 && status != kStatusSuccess; ++i) {
      Caller again;
      status = again.Open("F.DAT");
      if (status != kStatusSuccess) {
        std::this_thread::sleep_for(20ms);
      } else {
        EXPECT_EQ(again.Find("MSFT  999999"), kStatusSuccess);
      }
    }
    EXPECT_EQ(status, kStatusSuccess);
  }

  testing::RecordManagerDirectory directory_;
  testing::TemporaryDirectory files_;
  std::vector<int> held_;
};

// The soft limit is raised to the hard one, and the sessions are capped by it: past the cap a
// client is hung up on at once, and the daemon waits without spinning.
TEST_F(ServerProgramTest, ManyConnectionsUnderALowDescriptorLimit) {
  ASSERT_EQ(BtrieveWithLimit(40, 64), 0);
  const pid_t daemon = testing::DaemonPid(directory_.path());
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(SoftFileLimit(daemon), 64);

  std::vector<std::unique_ptr<Caller>> working;
  for (int i = 0; i < 3; ++i) {
    working.push_back(Working());
  }
  Hold(200);
  EXPECT_LT(CpuTicksOverASecond(daemon), ::sysconf(_SC_CLK_TCK) / 5);
  ExpectToldAtOnce();
  // Btrieve does not report loaded a record manager that cannot take its program.
  EXPECT_EQ(BtrieveWithLimit(64, 64), 1);
  for (auto& caller : working) {
    EXPECT_EQ(caller->Find("MSFT  999999"), kStatusSuccess);
  }
  CloseHeld();
  ExpectServedAgain();
}

// Exactly as many sessions as the cap are served, each with its file open; the next client is
// told at once that the record manager is full, and once a session ends a new one is served.
TEST_F(ServerProgramTest, ExactlyTheCapIsServed) {
  ASSERT_EQ(BtrieveWithLimit(64, 64), 0);
  std::vector<std::unique_ptr<Caller>> working;
  for (std::size_t i = 0; i < SessionCap(64); ++i) {
    working.push_back(Working());
    ASSERT_FALSE(HasFailure()) << "session " << i + 1 << " of " << SessionCap(64);
  }
  ExpectToldAtOnce();
  for (auto& caller : working) {
    EXPECT_EQ(caller->Find("MSFT  999999"), kStatusSuccess);
  }
  working.pop_back();
  ExpectServedAgain();
}

// Sessions that hold more descriptors than counted for them (many files open each) use up the
// daemon's: a new client is still hung up on at once, the daemon does not spin, the sessions
// go on, and once descriptors are given back new clients are served.
TEST_F(ServerProgramTest, RunningOutOfDescriptorsAllTheSame) {
  ASSERT_EQ(BtrieveWithLimit(64, 64), 0);
  const pid_t daemon = testing::DaemonPid(directory_.path());
  ASSERT_GT(daemon, 0);

  auto working = Working();
  std::vector<std::unique_ptr<Caller>> greedy;
  bool ranOut = false;
  for (int i = 0; i < 6 && !ranOut; ++i) {
    auto caller = std::make_unique<Caller>();
    for (int file = 0; file < 30 && !ranOut; ++file) {
      caller->position = {};  // a fresh position block: the files before stay open
      const Status status = caller->Open("F.DAT");
      ASSERT_GE(status, 0) << "the daemon answers, if only with a failure";
      ranOut = status != kStatusSuccess;
    }
    greedy.push_back(std::move(caller));
  }
  ASSERT_TRUE(ranOut) << "the sessions' files used up the descriptors";
  Hold(20);
  EXPECT_LT(CpuTicksOverASecond(daemon), ::sysconf(_SC_CLK_TCK) / 5);
  ExpectToldAtOnce();
  EXPECT_EQ(working->Find("MSFT  999999"), kStatusSuccess);
  greedy.clear();
  CloseHeld();
  ExpectServedAgain();
  EXPECT_EQ(working->Find("AAPL  999999"), kStatusSuccess);
}

}  // namespace
}  // namespace recordmanager
