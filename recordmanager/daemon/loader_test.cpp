// Runs the real Btrieve and Butil programs in a test's own record manager directory.
#include "recordmanager/daemon/loader.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dossupport/program_version.h"
#include "recordmanager/client/client.h"
#include "recordmanager/daemon/server.h"
#include "recordmanager/testing/earlier_daemon.h"
#include "recordmanager/testing/test_daemon.h"
#include "recordmanager/transport/socket_io.h"

extern char** environ;

namespace recordmanager {
namespace {

struct ProgramRun {
  int exitCode = -1;
  std::string errors;
};

struct StatusRun {
  int exitCode = -1;
  std::string output;
};

// Runs `path` (with `argument`, when given) as a child of the test process, as a viewer runs
// Btrieve (no shell in between), and returns its exit code.
int RunChild(const char* path, const char* argument = nullptr) {
  char* argv[] = {const_cast<char*>(path), const_cast<char*>(argument), nullptr};
  pid_t child = -1;
  if (::posix_spawn(&child, path, nullptr, nullptr, argv, environ) != 0) {
    return -1;
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ProgramRun RunProgram(const std::string& command, const std::string& errorFile) {
  ProgramRun run;
  const int status = std::system((command + " 2>" + errorFile).c_str());
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(errorFile);
  run.errors.assign(std::istreambuf_iterator<char>(in), {});
  return run;
}

class LoaderTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::KillProgramDaemon(directory_.path()); }
  ProgramRun Btrieve() { return RunProgram(BTRIEVE_PATH, scratch_.File("errors")); }
  ProgramRun ButilStop() { return RunProgram(BUTIL_PATH " -stop", scratch_.File("errors")); }
  // Btrieve --status: what it says on standard output, and its exit code.
  StatusRun Status() {
    const ProgramRun run =
        RunProgram(BTRIEVE_PATH " --status >" + scratch_.File("output"), scratch_.File("errors"));
    EXPECT_EQ(run.errors, "");
    std::ifstream in(scratch_.File("output"));
    return {run.exitCode, std::string(std::istreambuf_iterator<char>(in), {})};
  }
  // A connection to whatever daemon answers, held as an old program's session would be.
  int Hold() {
    int fd = -1;
    EXPECT_EQ(ConnectToSocket(directory_.SocketPath(), fd), ConnectResult::kConnected);
    return fd;
  }
  bool Loaded() {
    ClientSession session;
    return session.Connect();
  }
  testing::RecordManagerDirectory directory_;
  testing::TemporaryDirectory scratch_;
};

TEST_F(LoaderTest, LoadsQuietlyOnceAndUnloads) {
  ASSERT_FALSE(Loaded());
  ProgramRun run = Btrieve();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.errors, "");
  // Loaded the moment the loader returns.
  EXPECT_TRUE(Loaded());
  const pid_t daemon = testing::DaemonPid(directory_.path());
  ASSERT_GT(daemon, 0);
  run = Btrieve();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(testing::DaemonPid(directory_.path()), daemon);

  run = ButilStop();
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  struct stat info {};
  // A daemon asked to unload stays a while for a loader's program (this test's Btrieve runs).
  for (int i = 0; i < 1000 && ::lstat(directory_.SocketPath().c_str(), &info) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(Loaded());
  EXPECT_NE(::lstat(directory_.SocketPath().c_str(), &info), 0);
  run = ButilStop();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.errors, "Butil: the record manager is not loaded\n");
}

// --help and --version answer on standard output; any other command line gets the usage on
// standard error and exit code 2. None of them starts a daemon.
TEST_F(LoaderTest, CommandLineStartsNoDaemonButItsOwnRun) {
  struct Case {
    const char* arguments;
    int exitCode;
    bool usageOnOutput;
    const char* problem;  // the line before the usage on standard error
  };
  const Case cases[] = {
      {"--help", 0, true, nullptr},
      {"-h", 0, true, nullptr},
      {"--version", 0, false, nullptr},
      {"-help", 2, false, "unknown option \"-help\""},
      {"-x", 2, false, "unknown option \"-x\""},
      {"--help --version", 2, false, "unexpected argument \"--version\""},
      {"--version extra", 2, false, "unexpected argument \"extra\""},
      {"-stop", 2, false, "unknown option \"-stop\""},
      {"''", 2, false, "unknown option \"\""},
  };
  const std::string output = scratch_.File("output");
  for (const Case& c : cases) {
    const ProgramRun run = RunProgram(std::string(BTRIEVE_PATH " ") + c.arguments + " >" + output,
                                      scratch_.File("errors"));
    std::ifstream in(output);
    const std::string shown(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments;
    const std::string usageLine = "Usage: Btrieve [-h | --help | --version | --status]\n";
    EXPECT_EQ(shown.starts_with(usageLine), c.usageOnOutput) << c.arguments << "\n" << shown;
    if (c.problem != nullptr) {
      EXPECT_TRUE(run.errors.starts_with("Btrieve: " + std::string(c.problem) + "\n" + usageLine))
          << c.arguments << "\n"
          << run.errors;
    } else {
      EXPECT_EQ(run.errors, "") << c.arguments;
    }
    if (std::string_view(c.arguments) == "--version") {
      EXPECT_EQ(shown, dossupport::VersionText("Btrieve"));
    }
    for (const std::string& text : {shown, run.errors}) {
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 79u) << line;
      }
    }
    struct stat info {};
    EXPECT_NE(::lstat(directory_.SocketPath().c_str(), &info), 0) << c.arguments;
    EXPECT_FALSE(Loaded()) << c.arguments;
  }
}

TEST_F(LoaderTest, DaemonKeepsNothingOfItsCallerOpen) {
  // A caller's pipe left open across the loader (as a program reading the viewer's output has
  // one) must see its end once the loader is done.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const ProgramRun run = Btrieve();
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  ::close(fds[1]);
  pollfd entry{fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, 5000), 1);
  char byte = 0;
  EXPECT_EQ(::read(fds[0], &byte, 1), 0);
  ::close(fds[0]);
  // Nor is it in its caller's session or process group, where the terminal's hang-up and the
  // keys' signals (Ctrl-C to the foreground group) would reach it.
  const pid_t daemon = testing::DaemonPid(directory_.path());
  ASSERT_GT(daemon, 0);
  EXPECT_NE(::getsid(daemon), ::getsid(0));
  EXPECT_NE(::getpgid(daemon), ::getpgid(0));
}

// Sent SIGTERM or SIGINT (kill -INT), the daemon ends as an unload does: its socket goes, and
// the next loader starts a new one at once.
TEST_F(LoaderTest, ASignalToEndItRemovesItsSocket) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ASSERT_EQ(Btrieve().exitCode, 0);
    const pid_t daemon = testing::DaemonPid(directory_.path());
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(daemon, signal), 0);
    EXPECT_TRUE(testing::WaitUntilEnded(daemon));
    struct stat info {};
    EXPECT_NE(::lstat(directory_.SocketPath().c_str(), &info), 0) << "the socket is left";
  }
}

TEST_F(LoaderTest, ReplacesAStaleSocket) {
  int fd = -1;
  const Outcome listened = ListenOnSocket(directory_.SocketPath(), fd);
  ASSERT_TRUE(listened.ok()) << listened.detail;
  CloseFd(fd);
  ASSERT_FALSE(Loaded());
  const ProgramRun run = Btrieve();
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_TRUE(Loaded());
}

TEST_F(LoaderTest, RacingLoadersStartOneDaemon) {
  constexpr int kLoaders = 6;
  std::vector<ProgramRun> runs(kLoaders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLoaders; ++i) {
    threads.emplace_back([&, i] {
      runs[static_cast<std::size_t>(i)] =
          RunProgram(BTRIEVE_PATH, scratch_.File("errors" + std::to_string(i)));
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // A second daemon would have found the first answering and failed its loader.
  for (const ProgramRun& run : runs) {
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.errors, "");
  }
  EXPECT_TRUE(Loaded());
}

TEST_F(LoaderTest, RefusesADirectoryOthersCanEnter) {
  ASSERT_EQ(::chmod(directory_.path().c_str(), 0755), 0);
  ProgramRun run = Btrieve();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.errors, "Btrieve: cannot load the record manager: " + directory_.path() +
                            " must have mode 0700 (access for its owner only)\n");
  run = ButilStop();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.errors, "Butil: cannot unload the record manager: " + directory_.path() +
                            " must have mode 0700 (access for its owner only)\n");
  ASSERT_EQ(::chmod(directory_.path().c_str(), 0700), 0);
  EXPECT_FALSE(Loaded());
}

// A daemon of an earlier version left running (after a rebuild) hangs up on this version's
// requests: the loader recognises it, and replaces it when no program uses it; when one does,
// it says what to do, and the old daemon unloads once that program has ended.
TEST_F(LoaderTest, ReplacesADaemonOfAnEarlierVersionOnceNoProgramUsesIt) {
  const std::string pid = std::to_string(::getpid());  // the fake runs in the test process
  {
    testing::EarlierDaemon earlier(directory_.path());
    const int oldViewer = Hold();
    ProgramRun run = Btrieve();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.errors,
              "Btrieve: the record manager running is of an earlier version (process " + pid +
                  "), which this one cannot use, and other programs use it: it unloads once "
                  "they have ended (then Btrieve loads this version's), or end it now with: kill " +
                  pid + "\n");
    EXPECT_FALSE(earlier.Unloaded());
    ::close(oldViewer);
    EXPECT_TRUE(earlier.WaitUntilUnloaded());
    run = Btrieve();
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    testing::KillProgramDaemon(directory_.path());
  }
  testing::EarlierDaemon earlier(directory_.path());
  const ProgramRun run = Btrieve();
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(run.errors,
            "Btrieve: replaced the record manager of an earlier version (process " + pid + ")\n");
  EXPECT_TRUE(earlier.Unloaded());
  // This version's daemon carries calls out.
  testing::Caller caller;
  EXPECT_EQ(caller.Open(scratch_.File("none")), kStatusFileNotFound);
}

TEST_F(LoaderTest, ButilStopUnloadsADaemonOfAnEarlierVersion) {
  testing::EarlierDaemon earlier(directory_.path());
  const ProgramRun run = ButilStop();
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(run.errors, "");
  EXPECT_TRUE(earlier.WaitUntilUnloaded());
  EXPECT_EQ(earlier.UnloadRequests(), 1);
}

TEST_F(LoaderTest, StatusSaysWhatIsLoadedSinceWhenAndForHowMany) {
  StatusRun status = Status();
  EXPECT_EQ(status.exitCode, 1);
  EXPECT_EQ(status.output, "The record manager is not loaded.\n");

  ASSERT_EQ(Btrieve().exitCode, 0);
  const pid_t daemon = testing::DaemonPid(directory_.path());
  const int viewer = Hold();
  status = Status();
  EXPECT_EQ(status.exitCode, 0) << status.output;
  const std::string loaded = "The record manager is loaded: process " + std::to_string(daemon) +
                             ", version " + std::string(dossupport::kProgramVersion) +
                             " (protocol " + std::to_string(kProtocolVersion) + "), since ";
  EXPECT_TRUE(status.output.starts_with(loaded)) << status.output;
  EXPECT_TRUE(status.output.ends_with("; 1 program uses it.\n")) << status.output;
  // Since when: a local time of this minute or the one before, in full.
  const std::string since = status.output.substr(loaded.size(), 19);
  EXPECT_EQ(since.size(), 19u);
  EXPECT_EQ(since[4], '-');
  EXPECT_EQ(since[10], ' ');
  ::close(viewer);
  testing::KillProgramDaemon(directory_.path());

  // Asking holds nothing: a daemon asked to unload after it leaves at once, though the program
  // that asked (this one) neither connects nor ends.
  ASSERT_EQ(Btrieve().exitCode, 0);
  const pid_t asked = testing::DaemonPid(directory_.path());  // before: it connects
  ASSERT_EQ(RunChild(BTRIEVE_PATH, "--status"), 0);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(ButilStop().exitCode, 0);
  EXPECT_TRUE(testing::WaitUntilEnded(asked));
  EXPECT_LT(std::chrono::steady_clock::now() - before, kLoaderHold / 2);

  testing::EarlierDaemon earlier(directory_.path());
  status = Status();
  EXPECT_EQ(status.exitCode, 1);
  EXPECT_EQ(status.output, "A record manager of an earlier version is loaded (process " +
                               std::to_string(::getpid()) +
                               "): Btrieve replaces it when no program uses it, Butil -stop "
                               "unloads it.\n");
}

// A loader answered while the daemon waits to unload (another viewer has quit, a third still
// runs) has told its program that the record manager is loaded: the daemon stays for it.
TEST_F(LoaderTest, ADaemonAskedToUnloadStaysForTheProgramALoaderWasAnswered) {
  ASSERT_EQ(Btrieve().exitCode, 0);
  testing::Caller running;
  ASSERT_EQ(running.Open(scratch_.File("none")), kStatusFileNotFound);
  ASSERT_EQ(ButilStop().exitCode, 0);    // waits for `running`
  EXPECT_EQ(RunChild(BTRIEVE_PATH), 0);  // this process's loader
  running.session.Disconnect();          // the last other program ends
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  testing::Caller started;
  EXPECT_EQ(started.Open(scratch_.File("none")), kStatusFileNotFound)
      << "the daemon Btrieve reported loaded has gone";
}

// Once the program a loader was answered for has connected, it holds the daemon no longer: the
// daemon asked to unload after that program's session leaves at once, not when the hold runs
// out.
TEST_F(LoaderTest, AProgramThatHasConnectedHoldsTheDaemonNoLonger) {
  ASSERT_EQ(RunChild(BTRIEVE_PATH), 0);  // this process's loader
  testing::Caller program;
  ASSERT_EQ(program.Open(scratch_.File("none")), kStatusFileNotFound);
  const pid_t daemon = program.session.DaemonPid();
  program.session.Disconnect();
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(ButilStop().exitCode, 0);
  EXPECT_TRUE(testing::WaitUntilEnded(daemon));
  EXPECT_LT(std::chrono::steady_clock::now() - before, kLoaderHold / 2);
}

// The same when the idle time runs out between the loader's answer and the program's first
// call (a short idle time, a slow machine): the daemon stays until the program has connected.
TEST_F(LoaderTest, TheIdleUnloadWaitsForTheProgramALoaderWasAnswered) {
  ::setenv("RECORD_MANAGER_IDLE_SECONDS", "1", 1);
  const int loaded = RunChild(BTRIEVE_PATH);
  ::unsetenv("RECORD_MANAGER_IDLE_SECONDS");
  ASSERT_EQ(loaded, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  testing::Caller late;
  EXPECT_EQ(late.Open(scratch_.File("none")), kStatusFileNotFound)
      << "the daemon Btrieve reported loaded has gone";
}

// A place given relative is taken against the directory the program was started in, once:
// the loader, the daemon it starts (which moves to /) and Butil -stop run there all use the
// same directory, and messages name it in full.
TEST_F(LoaderTest, RelativePlacesAreTakenAgainstTheStartingDirectory) {
  const std::string name = "relative-" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(scratch_.File("xdg").c_str(), 0700), 0);
  struct Case {
    std::string variables;
    std::string directory;  // where the socket must be
  } cases[] = {
      {"RECORD_MANAGER_DIR=" + name, scratch_.File(name)},
      {"RECORD_MANAGER_DIR= XDG_RUNTIME_DIR=xdg", scratch_.File("xdg") + "/record-manager"},
  };
  for (const Case& c : cases) {
    const std::string in = "cd '" + scratch_.path() + "' && " + c.variables + " ";
    ProgramRun run = RunProgram(in + BTRIEVE_PATH, scratch_.File("errors"));
    EXPECT_EQ(run.exitCode, 0) << c.variables << ": " << run.errors;
    EXPECT_EQ(run.errors, "") << c.variables;
    const pid_t daemon = testing::DaemonPid(c.directory);
    EXPECT_GT(daemon, 0) << c.variables;
    run = RunProgram(in + BUTIL_PATH " -stop", scratch_.File("errors"));
    EXPECT_EQ(run.exitCode, 0) << c.variables << ": " << run.errors;
    EXPECT_TRUE(daemon <= 0 || testing::WaitUntilEnded(daemon)) << c.variables;
    // Nothing was made at the root, where the daemon runs.
    struct stat info {};
    EXPECT_NE(::lstat(("/" + name).c_str(), &info), 0) << c.variables;
    testing::KillProgramDaemon("/" + name);
    ::rmdir(("/" + name).c_str());
  }
}

// A directory that cannot be made because its parent is missing is refused with that reason.
TEST_F(LoaderTest, ADirectoryWhoseParentIsMissingIsRefusedSayingSo) {
  const std::string parent = scratch_.File("missing");
  const ProgramRun run =
      RunProgram("RECORD_MANAGER_DIR='" + parent + "/rm' " BTRIEVE_PATH, scratch_.File("errors"));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.errors, "Btrieve: cannot load the record manager: " + parent +
                            "/rm cannot be made: its parent directory " + parent +
                            " does not exist\n");
}

// Started with its standard streams closed, the loader still tells by its exit code whether
// the record manager is loaded.
TEST_F(LoaderTest, ExitCodeTellsTheOutcomeWithTheStandardStreamsClosed) {
  const int status = std::system(BTRIEVE_PATH " <&- >&- 2>&-");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Loaded());
  ASSERT_EQ(::chmod(directory_.path().c_str(), 0755), 0);
  testing::KillProgramDaemon(directory_.path());
  const int refused = std::system(BTRIEVE_PATH " <&- >&- 2>&-");
  ASSERT_EQ(::chmod(directory_.path().c_str(), 0700), 0);
  ASSERT_TRUE(WIFEXITED(refused));
  EXPECT_EQ(WEXITSTATUS(refused), 1);
}

// The daemon takes its idle time from RECORD_MANAGER_IDLE_SECONDS: with 1 second and nobody
// using it, it ends by itself and removes its socket.
TEST_F(LoaderTest, UnloadsByItselfAfterTheIdleTime) {
  const ProgramRun run =
      RunProgram("RECORD_MANAGER_IDLE_SECONDS=1 " BTRIEVE_PATH, scratch_.File("errors"));
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  const pid_t daemon = testing::DaemonPid(directory_.path());
  ASSERT_GT(daemon, 0);
  struct stat info {};
  for (int i = 0; i < 1000 && ::lstat(directory_.SocketPath().c_str(), &info) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(::lstat(directory_.SocketPath().c_str(), &info), 0);
  EXPECT_FALSE(Loaded());
  // The process itself is gone too, not merely its socket (it may wait a moment to be reaped).
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    std::ifstream stat("/proc/" + std::to_string(daemon) + "/stat");
    std::string text;
    ended = !std::getline(stat, text) || text.find(") Z ") != std::string::npos;
    if (!ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace recordmanager
