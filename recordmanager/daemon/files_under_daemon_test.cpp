// Files changed under the real daemon by other programs: a data file cut short while it searches
// fails only the session on that file, and the daemon and every other session live on; a file
// replaced while a session is idle is let go of, so that its space is given back.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "recordmanager/testing/test_daemon.h"

namespace recordmanager {
namespace {

using testing::Caller;
using testing::MakeRecord;

std::vector<Record> Records(char fill) {
  std::vector<Record> records;
  for (std::size_t i = 0; i < 2000; ++i) {
    records.push_back(MakeRecord(testing::ScatteredSymbol(i) + "260109", fill));
  }
  return records;
}

class FilesUnderDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(daemon_.pid(), 0) << "Btrieve did not load"; }

  testing::TemporaryDirectory files_;
  testing::ProgramDaemon daemon_{BTRIEVE_PATH};
};

TEST_F(FilesUnderDaemonTest, AFileCutShortFailsOnlyItsOwnSession) {
  const std::string cut = files_.File("cut");
  const std::string other = files_.File("other");
  const std::string whole = files_.File("whole");
  testing::MakeForecastFile(whole, Records('w'));
  testing::MakeForecastFile(other, Records('o'));
  const std::string key = testing::ScatteredSymbol(1234) + "999999";
  {
    std::filesystem::copy_file(whole, cut, std::filesystem::copy_options::overwrite_existing);
    // A session on each file searching without pause, the other one's answers checked.
    std::atomic<bool> stop = false;
    std::atomic<int> otherSearches = 0;
    std::atomic<int> otherWrong = 0;
    std::thread otherClient([&] {
      Caller caller;
      if (caller.Open(other) != kStatusSuccess) {
        ++otherWrong;
        return;
      }
      while (!stop) {
        if (caller.Find(key) != kStatusSuccess || caller.record[95] != 'o') {
          ++otherWrong;
        }
        ++otherSearches;
      }
    });
    Caller caller;
    ASSERT_EQ(caller.Open(cut), kStatusSuccess);
    ASSERT_EQ(caller.Find(key), kStatusSuccess);
    std::atomic<int> cutSearches = 0;
    std::thread cutClient([&] {
      Caller searching;
      if (searching.Open(cut) == kStatusSuccess) {
        while (!stop) {
          searching.Find(key);  // may fail while the file is cut short
          ++cutSearches;
        }
      }
    });
    while (cutSearches < 50 || otherSearches < 50) {
      std::this_thread::yield();
    }
    // Cut short again and again, each time in the middle of searches, and made whole again (as a
    // copy of the same week would).
    for (int round = 0; round < 20; ++round) {
      std::filesystem::resize_file(cut, 0);
      const int before = cutSearches;
      while (cutSearches < before + 20) {
        std::this_thread::yield();
      }
      std::filesystem::copy_file(whole, cut, std::filesystem::copy_options::overwrite_existing);
    }
    stop = true;
    cutClient.join();
    otherClient.join();
    EXPECT_EQ(::kill(daemon_.pid(), 0), 0) << "the daemon died";
    EXPECT_EQ(testing::DaemonPid(daemon_.directory()), daemon_.pid());
    EXPECT_EQ(otherWrong, 0);
    // The session on the cut file serves again, from the file as it is now.
    ASSERT_EQ(caller.Find(key), kStatusSuccess);
    EXPECT_EQ(caller.record[95], 'w');
    EXPECT_EQ(caller.Close(), kStatusSuccess);
  }
}

// Whether process `pid` holds a file that has lost its name (a file replaced by a new one).
bool HoldsAReplacedFile(pid_t pid) {
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.find("#DSK_BTR.ROT") != std::string::npos &&
        target.ends_with(" (deleted)")) {
      return true;
    }
  }
  return false;
}

// A viewer idle at its prompt holds the old file when a load puts a new one in its place: its
// session lets go of the old file at its next idle look, and the viewer's next lookup finds the
// new week.
TEST_F(FilesUnderDaemonTest, AnIdleSessionLetsGoOfAReplacedFile) {
  const std::string path = files_.File("#DSK_BTR.ROT");
  const std::string key = testing::ScatteredSymbol(7) + "999999";
  testing::MakeForecastFile(path, Records('1'));
  Caller viewer;
  ASSERT_EQ(viewer.Open(path), kStatusSuccess);
  ASSERT_EQ(viewer.Find(key), kStatusSuccess);
  std::this_thread::sleep_for(std::chrono::milliseconds(kIdleAfterMs * 2));  // at the prompt
  const std::string text = files_.File("week2.txt");
  {
    std::string line = testing::ScatteredSymbol(7) + "260130";
    line.resize(kRecordLength, '0');
    std::ofstream(text) << line << "\n";
  }
  const std::string load = std::string(BUTIL_PATH) + " -load " + text + " '" + path + "'";
  const int status = std::system(load.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << load;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kIdleLookMs + 2000);
  while (HoldsAReplacedFile(daemon_.pid()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(HoldsAReplacedFile(daemon_.pid()));
  ASSERT_EQ(viewer.Find(key), kStatusSuccess);
  EXPECT_EQ(std::string(viewer.record.begin() + 6, viewer.record.begin() + 12), "260130");
  EXPECT_EQ(viewer.Close(), kStatusSuccess);
}

}  // namespace
}  // namespace recordmanager
