#include "recordmanager/engine/link/link_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "recordmanager/testing/test_daemon.h"

namespace recordmanager::link {
namespace {

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(LinkFileTest, WhatIsWrittenReadsBackAndIsKnownForALink) {
  testing::TemporaryDirectory directory;
  const std::string path = directory.File("#DSK_BTR.ROT");
  const Link link{.conninfo = "host=db1 dbname='forecast sets' connect_timeout=3",
                  .set = "#DSK_BTR.ROT"};
  ASSERT_EQ(LinkProblem(link), "");
  Write(path, LinkText(link));
  EXPECT_TRUE(IsLinkFile(path));
  Link read;
  const Outcome outcome = ReadLink(path, read);
  ASSERT_TRUE(outcome.ok()) << outcome.detail;
  EXPECT_EQ(read.conninfo, link.conninfo);
  EXPECT_EQ(read.set, link.set);
  // A set's name may be as long as the longest.
  const Link longest{.conninfo = "dbname=x", .set = std::string(kLongestSetName, 's')};
  ASSERT_EQ(LinkProblem(longest), "");
  Write(path, LinkText(longest));
  ASSERT_TRUE(ReadLink(path, read).ok());
  EXPECT_EQ(read.set, longest.set);

  // An SQLite file, an empty one and one that is not there are no links.
  Write(path, std::string("SQLite format 3\0", 16) + std::string(100, '\0'));
  EXPECT_FALSE(IsLinkFile(path));
  Write(path, "");
  EXPECT_FALSE(IsLinkFile(path));
  EXPECT_FALSE(IsLinkFile(directory.File("missing")));
  EXPECT_EQ(ReadLink(directory.File("missing"), read).status, kStatusFileNotFound);
}

TEST(LinkFileTest, AnUnusableLinkIsRefusedWithoutShowingItsPassword) {
  testing::TemporaryDirectory directory;
  const std::string path = directory.File("link");
  struct Case {
    const char* text;
    const char* reason;  // a part of the refusal's sentence
  };
  const Case cases[] = {
      {"forecast link 1\nset=a\n", "lacks its connection string"},
      {"forecast link 1\nconninfo=dbname=x\n", "lacks its set"},
      {"forecast link 1\nconninfo=dbname=x\nset=a\nuser=b\n", "a line it should not have"},
      {"forecast link 1\nconninfo=dbname=x\nset=a", "ends in the middle of a line"},
      {"forecast link 1\nconninfo=dbname=x password=Sekrit9\nset=a\n", "holds a password"},
      {"forecast link 1\nconninfo=postgresql://u:Sekrit9@db1/x\nset=a\n", "holds a password"},
      {"forecast link 1\nconninfo=nokeyword\nset=a\n", "not one libpq reads"},
      {"forecast link 1\nconninfo=dbname=x\nconninfo=dbname=y\nset=a\n",
       "a line it should not have"},
      {"forecast link 1\nconninfo=dbname=x\nset=a\nset=b\n", "a line it should not have"},
      {"forecast link 1\nconninfo=dbname=x\nset=\n", "printable ASCII"},
      {"forecast link 1\nconninfo=dbname=x\nset=a\x7f\n", "printable ASCII"},
      {"forecast link 1\nconninfo=dbname=x\x7f\nset=a\n", "not printable ASCII"},
      {"forecast link 2\nconninfo=dbname=x\nset=a\n", "not a link"},
  };
  for (const Case& c : cases) {
    Write(path, c.text);
    Link read;
    const Outcome outcome = ReadLink(path, read);
    EXPECT_EQ(outcome.status, kStatusNotForecastFile) << c.text;
    EXPECT_NE(outcome.detail.find(c.reason), std::string::npos) << c.text << outcome.detail;
    EXPECT_EQ(outcome.detail.find("Sekrit9"), std::string::npos) << outcome.detail;
  }
  Link read;
  Write(path,
        "forecast link 1\nconninfo=dbname=x\nset=" + std::string(kLongestSetName + 1, 's') + "\n");
  EXPECT_EQ(ReadLink(path, read).status, kStatusNotForecastFile) << "a set's name one too long";
  Write(path, "forecast link 1\nconninfo=dbname=x\nset=a\n" + std::string(kLongestLink, '\n'));
  EXPECT_EQ(ReadLink(path, read).status, kStatusNotForecastFile);
}

// Whether another process would be refused a write lock on the bytes where SQLite's readers hold
// their shared lock on `path`.
bool AnotherProcessSeesAReader(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x40000002;  // SQLite's shared range, past its pending and reserved bytes
    lock.l_len = 510;
    const bool held = fd >= 0 && ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::_exit(held ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(LinkFileTest, LookingAtAnSqliteFileKeepsTheLocksThisProcessHoldsOnIt) {
  // Closing any descriptor of a file drops every POSIX lock the process holds on it: a look at
  // whether a data file is a link must not take a reader's lock from under a connection.
  testing::TemporaryDirectory directory;
  const std::string path = directory.File("#DSK_BTR.ROT");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, "CREATE TABLE t(x); BEGIN; SELECT * FROM t;", nullptr, nullptr, nullptr),
      SQLITE_OK);
  ASSERT_TRUE(AnotherProcessSeesAReader(path));
  EXPECT_FALSE(IsLinkFile(path));
  Link read;
  EXPECT_EQ(ReadLink(path, read).status, kStatusNotForecastFile);
  EXPECT_TRUE(AnotherProcessSeesAReader(path));
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

TEST(LinkFileTest, TheDefaultSetIsTheFilesOwnName) {
  EXPECT_EQ(DefaultSetName("#DSK_BTR.ROT"), "#DSK_BTR.ROT");
  EXPECT_EQ(DefaultSetName("/home/a/demo/#DSK_BTR.RAN"), "#DSK_BTR.RAN");
  EXPECT_EQ(DefaultSetName("demo/x/"), "x");
  EXPECT_EQ(DefaultSetName("demo/x//"), "x");
}

}  // namespace
}  // namespace recordmanager::link
