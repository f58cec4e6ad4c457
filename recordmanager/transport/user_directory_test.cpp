/*
 * Tests how the per-user directory is named and which directories are accepted for use. The naming
 * cases pass in a made-up environment, uid and working directory, so the process's own settings
 * play no part; the rest work on real files, mostly in temporary directories. Within a test the
 * steps build on each other: a token written by one call is read by the next, and a directory made
 * by one check is the subject of later ones.
 */
#include "recordmanager/transport/user_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "recordmanager/testing/test_daemon.h"
#include "recordmanager/transport/socket_io.h"

namespace recordmanager {
namespace {

TEST(UserDirectoryTest, PathFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::string expected;
  };
  const Case cases[] = {
      {{{"RECORD_MANAGER_DIR", "/x/rm"}, {"XDG_RUNTIME_DIR", "/run/user/5"}}, "/x/rm"},
      {{{"RECORD_MANAGER_DIR", ""}, {"XDG_RUNTIME_DIR", "/run/user/5"}},
       "/run/user/5/record-manager"},
      {{{"XDG_RUNTIME_DIR", "/run/user/5"}}, "/run/user/5/record-manager"},
      {{{"XDG_RUNTIME_DIR", ""}}, "/tmp/record-manager-1234"},
      {{}, "/tmp/record-manager-1234"},
      // A relative place is taken against the working directory.
      {{{"RECORD_MANAGER_DIR", "rm"}}, "/home/u/rm"},
      {{{"RECORD_MANAGER_DIR", "./a/../rm"}}, "/home/u/rm"},
      {{{"XDG_RUNTIME_DIR", "run"}}, "/home/u/run/record-manager"},
  };
  for (const Case& c : cases) {
    // Returns nullptr for a name missing from the map but a pointer to "" for an empty value, so
    // unset and empty are distinct inputs. The pointer refers to the string inside
    // `c.environment`, which outlives the call.
    const auto lookup = [&](const char* name) -> const char* {
      const auto found = c.environment.find(name);
      return found == c.environment.end() ? nullptr : found->second.c_str();
    };
    EXPECT_EQ(UserDirectoryPath(lookup, 1234, "/home/u"), c.expected);
  }
}

// The fallback in /tmp is named by a token kept in the user's home: the same for every program
// of the user, unknown to others beforehand, and drawn anew when another user has taken its name.
TEST(UserDirectoryTest, TheFallbackIsNamedByATokenOfTheUsersOwn) {
  testing::TemporaryDirectory home;
  const uid_t uid = ::getuid();
  // With no token file yet, the first pass of the loop writes one and the second reads it back and
  // returns the name.
  const std::string first = FallbackDirectory(uid, home.path().c_str());
  const std::string prefix = "/tmp/record-manager-" + std::to_string(uid) + "-";
  // rfind with position 0 can match only at the start, so this is a starts-with test.
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
  EXPECT_EQ(first.size(), prefix.size() + 16);
  EXPECT_EQ(FallbackDirectory(uid, home.path().c_str()), first);
  struct stat info {};
  ASSERT_EQ(::stat(home.File(".record-manager-token").c_str(), &info), 0);
  // The mode comes from mkstemp, which makes its file 0600; linking it into place keeps the same
  // file and mode.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The unnamed temporary directory lives until the end of the full expression, so it still exists
  // while the token is written and read in it.
  EXPECT_NE(FallbackDirectory(uid, testing::TemporaryDirectory().path().c_str()), first)
      << "another home, another token";
  // No home to keep a token in: the plain name, checked as before.
  EXPECT_EQ(FallbackDirectory(uid, nullptr), "/tmp/record-manager-" + std::to_string(uid));
  EXPECT_EQ(FallbackDirectory(uid, "relative"), "/tmp/record-manager-" + std::to_string(uid));
  // Giving a file to another user needs root, so the steps below are left out for ordinary users.
  if (::geteuid() == 0) {
    // Its name taken by another user: a new token, kept from then on.
    ASSERT_EQ(::mkdir(first.c_str(), 0700), 0);
    ASSERT_EQ(::chown(first.c_str(), 65534, 65534), 0);
    // The stored token now leads to a directory of another owner, so it is replaced by rename and
    // the next pass reads the new one.
    const std::string second = FallbackDirectory(uid, home.path().c_str());
    EXPECT_NE(second, first);
    EXPECT_EQ(second.rfind(prefix, 0), 0u) << second;
    EXPECT_EQ(FallbackDirectory(uid, home.path().c_str()), second);
    ::rmdir(first.c_str());
    // A token file that is not the user's is not trusted.
    ASSERT_EQ(::chown(home.File(".record-manager-token").c_str(), 65534, 65534), 0);
    // ReadToken fails on the owner alone, before reading the contents, and the plain name is
    // returned without drawing a token.
    EXPECT_EQ(FallbackDirectory(uid, home.path().c_str()),
              "/tmp/record-manager-" + std::to_string(uid));
  }
}

TEST(UserDirectoryTest, ChecksKindModeAndOwner) {
  testing::TemporaryDirectory temporary;
  const uid_t uid = ::getuid();
  const std::string fresh = temporary.File("fresh");
  const Outcome missing = CheckUserDirectory(fresh, uid, false);
  EXPECT_EQ(missing.status, kStatusFileNotFound);
  EXPECT_EQ(missing.detail, fresh + " does not exist");
  EXPECT_TRUE(CheckUserDirectory(fresh, uid, true).ok());
  struct stat info {};
  ASSERT_EQ(::lstat(fresh.c_str(), &info), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits as well, as the check itself does.
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  const std::string open = temporary.File("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  const std::string link = temporary.File("link");
  ASSERT_EQ(::symlink(fresh.c_str(), link.c_str()), 0);
  const std::string file = temporary.File("file");
  std::ofstream(file) << "x";
  const std::string tooLong = temporary.File(std::string(120, 'd'));
  struct Case {
    mode_t openMode;
    std::string path;
    // The uid the check is told to expect; passing uid + 1 makes the caller's own directory look
    // foreign without needing root.
    uid_t owner;
    Status status;
    std::string detail;
  };
  const Case cases[] = {
      {0750, open, uid, kStatusPermissionDenied,
       open + " must have mode 0700 (access for its owner only)"},
      {0701, open, uid, kStatusPermissionDenied,
       open + " must have mode 0700 (access for its owner only)"},
      {0700, link, uid, kStatusPermissionDenied,
       link + " is not a directory (a symbolic link is refused too)"},
      {0700, file, uid, kStatusPermissionDenied,
       file + " is not a directory (a symbolic link is refused too)"},
      {0700, fresh, uid + 1, kStatusPermissionDenied, fresh + " belongs to another user"},
      {0700, temporary.File("none/rm/"), uid, kStatusFileNotFound,
       temporary.File("none/rm/") + " cannot be made: its parent directory " +
           temporary.File("none") + " does not exist"},
      {0700, tooLong, uid, kStatusInvalidFileName, tooLong + " is too long for a socket path"},
  };
  for (const Case& c : cases) {
    // Set by chmod, which the umask does not touch, and anew for each case, since the cases share
    // this directory.
    ASSERT_EQ(::chmod(open.c_str(), c.openMode), 0);
    const Outcome check = CheckUserDirectory(c.path, c.owner, true);
    EXPECT_EQ(check.status, c.status) << c.detail;
    EXPECT_EQ(check.detail, c.detail);
  }
}

// The socket's path, with its terminating zero, must fit the socket address: the longest
// directory that leaves room for it is usable, and a socket there can be bound and reached.
TEST(UserDirectoryTest, TheLongestUsableDirectoryHoldsItsSocket) {
  testing::TemporaryDirectory temporary;
  const uid_t uid = ::getuid();
  // With a sun_path of 108 bytes, as on Linux, this is 108 - 1 - 1 - 6 = 100: the zero, the slash
  // and "socket" are taken off.
  const std::size_t longest = sizeof(sockaddr_un{}.sun_path) - 1 - 1 - kSocketName.size();
  const std::string prefix = temporary.File("");
  // Must hold before the subtraction below, which is unsigned and would wrap to a huge length.
  ASSERT_LT(prefix.size(), longest);
  const std::string atLimit = prefix + std::string(longest - prefix.size(), 'd');
  ASSERT_EQ(atLimit.size(), longest);
  ASSERT_TRUE(CheckUserDirectory(atLimit, uid, true).ok());
  const std::string socketPath = atLimit + "/" + std::string(kSocketName);
  int listening = -1;
  const Outcome listened = ListenOnSocket(socketPath, listening);
  ASSERT_TRUE(listened.ok()) << listened.detail;
  int connected = -1;
  EXPECT_EQ(ConnectToSocket(socketPath, connected), ConnectResult::kConnected);
  ::close(connected);
  ::close(listening);

  // One byte more gives 101 + 1 + 6 = 108, which leaves no room for the zero; the length is
  // checked first, so no directory is made.
  EXPECT_EQ(CheckUserDirectory(atLimit + "d", uid, true).status, kStatusInvalidFileName);
}

}  // namespace
}  // namespace recordmanager
