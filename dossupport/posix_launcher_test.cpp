#include "dossupport/posix_launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace dossupport {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh directory that holds the scripts it needs.
class PosixLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "launcher.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }
  void Script(const std::string& name, const std::string& body) {
    std::ofstream(name) << "#!/bin/sh\n" << body << "\n";
    chmod(name.c_str(), 0755);
  }
  std::int16_t Run(const std::string& command) {
    PosixLauncher launcher({[this](std::string_view bytes) { output_.append(bytes); },
                            [this] { events_ += "before;"; },
                            [this] { events_ += "after;"; },
                            {}});
    return RunCommand(launcher, command, false);
  }

  fs::path dir_;
  fs::path previous_;
  std::string output_;
  std::string events_;
};

TEST_F(PosixLauncherTest, RunsTheNamedProgramWithItsWordsAndCollectsItsOutput) {
  Script("Butil", "echo \"args:$#:$1\"; echo oops >&2; exit 3");
  EXPECT_EQ(Run("Butil -stop"), 0);  // the child's own exit code is not reported
  EXPECT_EQ(output_, "args:1:-stop\noops\n");
  EXPECT_EQ(events_, "before;after;");
}

TEST_F(PosixLauncherTest, NamesAreTakenExactly) {
  Script("prog.sh", "echo ran");
  struct Case {
    const char* command;
    std::int16_t result;
  };
  const Case cases[] = {
      {"prog", ENOENT},        // no extension is added
      {"sh -c true", ENOENT},  // no search along PATH
      {" prog.sh", ENOENT},    // a leading blank leaves the name empty
      {"./prog.sh", 0},       {"prog.sh", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.command), c.result) << c.command;
  }
  EXPECT_EQ(output_, "ran\nran\n");
  EXPECT_EQ(Run("Butil"), ENOENT);
}

TEST_F(PosixLauncherTest, DoesNotWaitForAProcessTheChildLeftBehind) {
  // The child leaves a background process that holds its output open for a minute; the run
  // must end with the child (a run that waited would exceed the test's timeout).
  Script("loader", "sleep 60 & echo $! > holder.pid; echo loaded");
  EXPECT_EQ(Run("loader"), 0);
  EXPECT_EQ(output_, "loaded\n");
  std::ifstream pidFile("holder.pid");
  pid_t holder = 0;
  pidFile >> holder;
  ASSERT_GT(holder, 0);
  kill(holder, SIGKILL);
}

TEST_F(PosixLauncherTest, ChildStartsWithDefaultSignalDispositions) {
  // An ignored SIGTERM here must not be ignored in the child: the child kills itself with it.
  signal(SIGTERM, SIG_IGN);
  Script("victim", "kill -TERM $$; echo survived");
  EXPECT_EQ(Run("victim"), 0);
  EXPECT_EQ(output_, "");
  signal(SIGTERM, SIG_DFL);
}

}  // namespace
}  // namespace dossupport
