// A data file or its log index cut short by another program while the real daemon searches it:
// only the session on that file may see a status; the daemon and every other session live on,
// and the file serves again once it is whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>
#include <atomic>
#include <cstdlib>
#include <filesystem>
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

class TruncationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int status = std::system(BTRIEVE_PATH);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "Btrieve did not load";
    daemon_ = testing::DaemonPid(directory_.path());
    ASSERT_GT(daemon_, 0);
  }
  void TearDown() override { testing::KillProgramDaemon(directory_.path()); }

  testing::RecordManagerDirectory directory_;
  testing::TemporaryDirectory files_;
  pid_t daemon_ = 0;
};

TEST_F(TruncationTest, AFileOrItsLogIndexCutShortFailsOnlyItsOwnSession) {
  const std::string cut = files_.File("cut");
  const std::string other = files_.File("other");
  const std::string whole = files_.File("whole");
  testing::MakeForecastFile(whole, Records('w'));
  testing::MakeForecastFile(other, Records('o'));
  const std::string key = testing::ScatteredSymbol(1234) + "999999";
  for (const char* suffix : {"-shm", ""}) {
    SCOPED_TRACE(std::string("cut short: the file") + suffix);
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
    // copy of the same week would) but for the log index, which the daemon builds anew.
    for (int round = 0; round < 20; ++round) {
      std::filesystem::resize_file(cut + suffix, 0);
      const int before = cutSearches;
      while (cutSearches < before + 20) {
        std::this_thread::yield();
      }
      if (*suffix == '\0') {
        std::filesystem::copy_file(whole, cut, std::filesystem::copy_options::overwrite_existing);
      }
    }
    stop = true;
    cutClient.join();
    otherClient.join();
    EXPECT_EQ(::kill(daemon_, 0), 0) << "the daemon died";
    EXPECT_EQ(testing::DaemonPid(directory_.path()), daemon_);
    EXPECT_EQ(otherWrong, 0);
    // The session on the cut file serves again, from the file as it is now.
    ASSERT_EQ(caller.Find(key), kStatusSuccess);
    EXPECT_EQ(caller.record[95], 'w');
    EXPECT_EQ(caller.Close(), kStatusSuccess);
  }
}

}  // namespace
}  // namespace recordmanager
