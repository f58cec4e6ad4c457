// Each week installed while viewers run, every way an administrator does it: Butil -load adds
// the week, Butil -replace makes a text the file's records, and a new data file is copied over
// the old one or moved into its place (also over the log of a killed load). kestrel on a
// terminal shows each new week at its next lookup and never a week that was not installed; the
// file is whole at the end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "console/testing/pty_session.h"
#include "editions/testing/kestrel_on_a_terminal.h"
#include "recordmanager/testing/read_only_mount.h"
#include "recordmanager/testing/test_daemon.h"

namespace {

using editions::testing::Query;
using editions::testing::ReportRow;
using editions::testing::StartKestrel;
namespace rmt = recordmanager::testing;

// The file's records: ABC, XYZ and MMM of the weeks before the test's, and ABC of `date`.
std::vector<recordmanager::Record> Week(const std::string& date) {
  return {rmt::MakeRecord("ABC   930813", '5'), rmt::MakeRecord("ABC   " + date, '5'),
          rmt::MakeRecord("MMM   930101", '5'), rmt::MakeRecord("XYZ   930820", '5')};
}

std::string Text(const std::vector<recordmanager::Record>& records) {
  std::string text;
  for (const recordmanager::Record& record : records) {
    text.append(record.begin(), record.end());
    text += '\n';
  }
  return text;
}

class WeeklyUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::symlink(BTRIEVE_PATH, home_.File("Btrieve").c_str()), 0);
    ASSERT_EQ(::symlink(BUTIL_PATH, home_.File("Butil").c_str()), 0);
    rmt::MakeForecastFile(data_, Week("930820"));
  }
  void TearDown() override { rmt::KillProgramDaemon(recordManager_.path()); }

  // Butil with `arguments` in the viewers' directory; its exit code.
  int Butil(const std::string& arguments) const {
    const int status = std::system(("cd '" + home_.path() + "' && ./Butil " + arguments).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // A new data file of `records`, made elsewhere, as the publisher sends it.
  std::string NewFile(const std::vector<recordmanager::Record>& records) {
    std::string path = elsewhere_.File("new" + std::to_string(++made_) + ".db");
    rmt::MakeForecastFile(path, records);
    return path;
  }

  rmt::TemporaryDirectory home_;
  rmt::TemporaryDirectory elsewhere_;
  rmt::RecordManagerDirectory recordManager_;  // the viewers and Btrieve inherit it
  const std::string data_ = home_.File("#DSK_BTR.ROT");
  // A file of an earlier build moved into place with its log, which holds a load of `inLog`
  // that had committed (made elsewhere, the log moved in first).
  void MoveInEarlierBuildFile(const std::vector<recordmanager::Record>& records,
                              const std::vector<recordmanager::Record>& inLog) {
    const std::string path = elsewhere_.File("earlier" + std::to_string(++made_) + ".db");
    rmt::MakeEarlierBuildFile(path, records, inLog);
    ASSERT_EQ(std::rename((path + "-wal").c_str(), (data_ + "-wal").c_str()), 0);
    ASSERT_EQ(std::rename(path.c_str(), data_.c_str()), 0);
  }

  int made_ = 0;
};

TEST_F(WeeklyUpdateTest, ViewersSeeEachWeekInstalledEveryWay) {
  std::unique_ptr<console::PtySession> viewer = StartKestrel(home_.path());
  const auto shows = [&](const std::string& date) {
    return Query(*viewer, "abc", 11, ReportRow("ABC", date));
  };
  ASSERT_TRUE(shows("930820")) << viewer->screen().Text();

  // A load adds the week.
  const std::string week = elsewhere_.File("week.txt");
  std::ofstream(week) << Text({rmt::MakeRecord("ABC   930827", '5')});
  ASSERT_EQ(Butil("-load " + week + " '#DSK_BTR.ROT'"), 0);
  EXPECT_TRUE(shows("930827")) << viewer->screen().Text();

  // A replacement makes a text the file's records, an earlier week's dropped among them.
  std::ofstream(week, std::ios::trunc) << Text(Week("930903"));
  ASSERT_EQ(Butil("-replace " + week + " '#DSK_BTR.ROT'"), 0);
  EXPECT_TRUE(shows("930903")) << viewer->screen().Text();

  // A file of an earlier build, with a load in its log; then a new file copied over it.
  MoveInEarlierBuildFile(Week("930903"), {rmt::MakeRecord("ABC   930908", '5')});
  EXPECT_TRUE(shows("930908")) << viewer->screen().Text();
  std::filesystem::copy_file(NewFile(Week("930910")), data_,
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_TRUE(shows("930910")) << viewer->screen().Text();

  // Another, then a new file moved into place beside its log.
  MoveInEarlierBuildFile(Week("930910"), {rmt::MakeRecord("ABC   930915", '5')});
  EXPECT_TRUE(shows("930915")) << viewer->screen().Text();
  const std::string moved = NewFile(Week("930917"));
  ASSERT_EQ(std::rename(moved.c_str(), data_.c_str()), 0);
  EXPECT_TRUE(shows("930917")) << viewer->screen().Text();
  EXPECT_TRUE(Query(*viewer, "xyz", 11, ReportRow("XYZ", "930820"))) << viewer->screen().Text();

  // A viewer started now sees the same; both quit cleanly.
  std::unique_ptr<console::PtySession> second = StartKestrel(home_.path());
  EXPECT_TRUE(Query(*second, "abc", 11, ReportRow("ABC", "930917"))) << second->screen().Text();
  for (console::PtySession* session : {viewer.get(), second.get()}) {
    session->Type("!\r");
    const std::optional<int> status = session->WaitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(console::ExitCodeOf(*status), 0);
    EXPECT_EQ(session->screen().Text().find("Error"), std::string::npos)
        << session->screen().Text();
  }

  // The file is the one moved in, whole; the earlier file's log beside it was never read into it.
  EXPECT_EQ(Butil("-check '#DSK_BTR.ROT' >/dev/null"), 0);
  const std::string saved = elsewhere_.File("saved.txt");
  ASSERT_EQ(Butil("-save '#DSK_BTR.ROT' " + saved + " >/dev/null"), 0);
  std::vector<recordmanager::Record> expected = Week("930917");
  std::sort(expected.begin(), expected.end());
  std::ifstream in(saved);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), Text(expected));
  EXPECT_TRUE(std::filesystem::exists(data_ + "-wal"));
}

// A data file on a read-only file system (a CD, a read-only share) is read as anywhere else:
// the viewer shows its reports, alone, or of a file of an earlier build with a load in its log
// (read with no log index, which could not be made there).
TEST_F(WeeklyUpdateTest, ViewersReadAFileOnAReadOnlyFileSystem) {
  for (const bool logLeft : {false, true}) {
    SCOPED_TRACE(logLeft ? "beside a load's log" : "alone");
    if (logLeft) {
      std::filesystem::remove(data_);
      rmt::MakeEarlierBuildFile(data_, Week("930820"), {rmt::MakeRecord("ABC   930827", '5')});
      std::filesystem::remove(data_ + "-shm");
    }
    const rmt::ReadOnlyMount readOnly(home_.path());
    if (!readOnly.mounted()) {
      GTEST_SKIP() << readOnly.failure();
    }
    // kestrel runs Btrieve, which starts the daemon, all where the mount is seen.
    const std::string output = elsewhere_.File("output.txt");
    const int status = std::system(("cd '" + home_.path() + "' && printf 'abc\\n!\\n' | " +
                                    KESTREL_PATH + " >'" + output + "' 2>&1")
                                       .c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream in(output);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(text.find(ReportRow("ABC", logLeft ? "930827" : "930820") + "\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("Error"), std::string::npos) << text;
    EXPECT_EQ(text.find("Butil"), std::string::npos) << text;
  }
}

}  // namespace
