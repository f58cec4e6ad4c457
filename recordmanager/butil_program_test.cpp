// Runs the real Butil program, for what only a whole process shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "recordmanager/sqlite_engine.h"
#include "recordmanager/testing/test_daemon.h"

namespace recordmanager {
namespace {

// The text is read where it is mapped, so cutting it short during the load pulls pages from
// under Butil: the load fails with a message and the file is as it was.
TEST(ButilProgramTest, TextCutShortDuringALoadFailsAndChangesNothing) {
  testing::TemporaryDirectory directory;
  const std::string data = directory.File("data");
  testing::MakeForecastFile(data, {testing::MakeRecord("AAPL  260109")});
  const std::string text = directory.File("in.txt");
  constexpr std::size_t kRecords = 300000;
  {
    std::ofstream out(text, std::ios::binary);
    for (std::size_t i = 0; i < kRecords; ++i) {
      const Record record = testing::MakeRecord(testing::ScatteredSymbol(i) + "260109", '0');
      out.write(reinterpret_cast<const char*>(record.data()), record.size());
      out.put('\n');
    }
  }
  // Standard error on a terminal, so that the progress line tells when the load is under way.
  int terminal = -1;
  int side = -1;
  ASSERT_EQ(::openpty(&terminal, &side, nullptr, nullptr, nullptr), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(side, STDERR_FILENO) < 0) {
      ::_exit(127);
    }
    ::close(terminal);
    ::execl(BUTIL_PATH, "Butil", "-load", text.c_str(), data.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(side);
  std::string shown;
  char buffer[512];
  ssize_t n = 0;
  while (shown.find(" of 300000 records") == std::string::npos &&
         (n = ::read(terminal, buffer, sizeof buffer)) > 0) {
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_NE(shown.find(" of 300000 records"), std::string::npos) << shown;
  ASSERT_EQ(::truncate(text.c_str(), 0), 0);
  // Until Butil ends (the terminal then reports an error).
  while ((n = ::read(terminal, buffer, sizeof buffer)) > 0) {
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(terminal);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << shown;
  EXPECT_EQ(WEXITSTATUS(status), 1) << shown;
  EXPECT_NE(shown.find("Butil: a file was cut short while it was in use"), std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("Loaded"), std::string::npos) << shown;
  auto engine = MakeSqliteEngine();
  std::unique_ptr<StorageFile> file;
  ASSERT_EQ(engine->Open(data, OpenMode::kReadOnlyUse, file), kStatusSuccess);
  std::uint64_t count = 0;
  ASSERT_EQ(file->Count(count), kStatusSuccess);
  EXPECT_EQ(count, 1u);
}

// Butil -stop looks at its own standard output: on a terminal it says that the unload waits
// for the viewer still running, on a pipe (and so on the viewer's screen, where the viewer
// would have it) it says nothing.
TEST(ButilProgramTest, StopSaysOnATerminalOnlyThatTheUnloadWaits) {
  testing::TestDaemon daemon;
  testing::Caller viewer;
  ASSERT_TRUE(viewer.session.Connect());
  ASSERT_EQ(viewer.Find("AAPL  260109"), kStatusFileNotOpen);
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "on a terminal" : "on a pipe");
    int reader = -1;
    int writer = -1;
    if (terminal) {
      ASSERT_EQ(::openpty(&reader, &writer, nullptr, nullptr, nullptr), 0);
    } else {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      reader = fds[0];
      writer = fds[1];
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::dup2(writer, STDOUT_FILENO) < 0 || ::dup2(writer, STDERR_FILENO) < 0) {
        ::_exit(127);
      }
      ::close(reader);
      ::execl(BUTIL_PATH, "Butil", "-stop", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(writer);
    std::string shown;
    char buffer[512];
    ssize_t n = 0;
    // Until Butil ends (a terminal then reports an error, a pipe its end).
    while ((n = ::read(reader, buffer, sizeof buffer)) > 0) {
      shown.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(reader);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << shown;
    EXPECT_EQ(shown, terminal ? "The record manager unloads once the other program using it "
                                "ends\r\n"
                              : "");
  }
  EXPECT_FALSE(daemon.Unloaded());
  viewer.session.Disconnect();
  EXPECT_TRUE(daemon.WaitUntilUnloaded());
}

}  // namespace
}  // namespace recordmanager
