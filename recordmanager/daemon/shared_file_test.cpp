// The site's shared data file, which every user's own daemon reads, in a directory only its
// administrator may write: another user's daemon (nobody's) looks records up in it without a
// pause while the administrator installs week after week every way (Butil -load, Butil -replace,
// a new file copied beside it and moved in), a thousand times at least. Every lookup of that
// daemon gets status 0 and the record of a state installed by then, never an earlier state than
// one it saw. Needs root (to be both users).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "recordmanager/testing/loads_and_lookups.h"
#include "recordmanager/testing/soak.h"
#include "recordmanager/testing/test_daemon.h"

namespace recordmanager {
namespace {

using namespace std::chrono_literals;
using testing::AsRecords;
using testing::RecordText;
using testing::StateFill;

constexpr int kPoints = 16;
constexpr int kFiller = 10;
constexpr uid_t kNobody = 65534;

std::string PointKey(int point, int state) {
  return testing::PointKey('W', point, state);
}

std::vector<std::string> StateRecords(int state) {
  return testing::StateRecords('W', kPoints, kFiller, 1, state);
}

// What the two processes share: how far the installs have got, and what the lookups found.
struct Shared {
  std::atomic<int> installed;  // a state the file is known to hold, or a later one
  std::atomic<int> started;    // the latest state an install has been started for
  std::atomic<bool> stop;
  std::atomic<bool> ready;
  std::atomic<std::uint64_t> lookups;
  std::atomic<std::uint64_t> notZero;  // lookups with a status other than 0
  std::atomic<std::uint64_t> wrong;    // a record of no state installed, or an earlier one
  std::atomic<int> firstBadStatus;
  char firstWrong[200];
};

// As nobody: loads nobody's own daemon with `btrieve` in `directory`, then looks up random points
// in `data` until told to stop, and unloads it with `butil`.
[[noreturn]] void LookUpAsNobody(Shared& shared, const std::string& btrieve,
                                 const std::string& butil, const std::string& directory,
                                 const std::string& data) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
    ::_exit(126);
  }
  ::setenv("RECORD_MANAGER_DIR", directory.c_str(), 1);
  ::setenv("HOME", "/", 1);
  if (std::system(btrieve.c_str()) != 0) {
    ::_exit(125);
  }
  testing::Caller caller;
  if (caller.Open(data) != kStatusSuccess) {
    ::_exit(124);
  }
  shared.ready = true;
  std::mt19937 random(7);
  int seen = 0;
  while (!shared.stop) {
    const int point = static_cast<int>(random() % kPoints);
    const int floor = shared.installed;
    const Status status = caller.Find(PointKey(point, 999999));
    const int ceiling = shared.started;
    ++shared.lookups;
    const std::string found(caller.record.begin(), caller.record.end());
    const int state = std::atoi(found.substr(6, 6).c_str());
    if (status != kStatusSuccess) {
      if (shared.notZero++ == 0) {
        shared.firstBadStatus = status;
      }
    } else if (found != RecordText(PointKey(point, state), StateFill(state)) || state < floor ||
               state > ceiling || state < seen) {
      if (shared.wrong++ == 0) {
        std::snprintf(shared.firstWrong, sizeof shared.firstWrong,
                      "state %d between %d and %d, after %d: %.96s", state, floor, ceiling, seen,
                      found.c_str());
      }
    } else {
      seen = state;
    }
  }
  caller.Close();
  const int stopped = std::system((butil + " -stop").c_str());
  ::_exit(stopped == 0 ? 0 : 123);
}

void WriteLines(const std::string& path, std::vector<std::string> lines, std::mt19937& random) {
  std::shuffle(lines.begin(), lines.end(), random);
  std::ofstream out(path, std::ios::binary);
  for (const std::string& line : lines) {
    out << line << '\n';
  }
}

TEST(SharedFileTest, AnotherUsersDaemonSeesOnlyStatus0WhileTheFileIsInstalledEveryWay) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to install as one user and look up as another (nobody)";
  }
  testing::TemporaryDirectory directory;
  ASSERT_EQ(::chmod(directory.path().c_str(), 0711), 0);
  // Nobody may not reach the build tree: it runs copies of the programs.
  const std::string btrieve = directory.File("Btrieve");
  const std::string butil = directory.File("Butil");
  std::filesystem::copy_file(BTRIEVE_PATH, btrieve);
  std::filesystem::copy_file(BUTIL_PATH, butil);
  const std::string nobodysDirectory = directory.File("nobody");
  ASSERT_EQ(::mkdir(nobodysDirectory.c_str(), 0700), 0);
  ASSERT_EQ(::chown(nobodysDirectory.c_str(), kNobody, kNobody), 0);
  // The shared place: the administrator's, readable by all, writable by none else.
  const std::string place = directory.File("shared");
  ASSERT_EQ(::mkdir(place.c_str(), 0755), 0);
  const std::string data = place + "/#DSK_BTR.ROT";
  testing::MakeForecastFile(data, AsRecords(StateRecords(1)));
  ASSERT_EQ(::chmod(data.c_str(), 0644), 0);

  auto* shared = static_cast<Shared*>(
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  new (shared) Shared{};
  shared->installed = 1;
  shared->started = 1;
  const pid_t nobody = ::fork();
  ASSERT_GE(nobody, 0);
  if (nobody == 0) {
    LookUpAsNobody(*shared, btrieve, butil, nobodysDirectory, data);
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!shared->ready && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(shared->ready) << "nobody's daemon did not serve";

  // At least a thousand installs, however quick they are; a soak runs its own time.
  const std::chrono::milliseconds duration = testing::SoakDuration(0ms);
  const std::uint64_t atLeast = testing::Soaking() ? 0 : 1000;
  const std::uint64_t seed = testing::SoakSeed();
  SCOPED_TRACE("SOAK_SEED=" + std::to_string(seed));
  std::mt19937 random(static_cast<std::uint32_t>(seed));
  const std::string text = directory.File("week.txt");
  const std::string incoming = place + "/new.db";
  std::uint64_t installs = 0;
  const auto end = std::chrono::steady_clock::now() + duration;
  for (int state = 2;
       (installs < atLeast || std::chrono::steady_clock::now() < end) && !HasFailure(); ++state) {
    shared->started = state;
    switch (random() % 3) {
      case 0:
        WriteLines(text, testing::StateAdds('W', kPoints, kFiller, state), random);
        ASSERT_EQ(std::system((butil + " -load " + text + " '" + data + "' >/dev/null").c_str()),
                  0);
        break;
      case 1:
        WriteLines(text, StateRecords(state), random);
        ASSERT_EQ(std::system((butil + " -replace " + text + " '" + data + "' >/dev/null").c_str()),
                  0);
        break;
      default:
        std::filesystem::remove(incoming);
        testing::MakeForecastFile(incoming, AsRecords(StateRecords(state)));
        ASSERT_EQ(::chmod(incoming.c_str(), 0644), 0);
        ASSERT_EQ(std::rename(incoming.c_str(), data.c_str()), 0);
        break;
    }
    shared->installed = state;
    ++installs;
  }
  shared->stop = true;
  int status = 0;
  ASSERT_EQ(::waitpid(nobody, &status, 0), nobody);
  testing::KillProgramDaemon(nobodysDirectory);  // should it not have unloaded
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GT(shared->lookups.load(), 0u);
  EXPECT_EQ(shared->notZero.load(), 0u) << "the first: status " << shared->firstBadStatus.load();
  EXPECT_EQ(shared->wrong.load(), 0u) << shared->firstWrong;
  testing::ReportSoakCount("shared-file-installs", installs);
  testing::ReportSoakCount("shared-file-lookups-by-another-user", shared->lookups.load());
  testing::ReportSoakCount("shared-file-lookups-not-status-0", shared->notZero.load());
  ::munmap(shared, sizeof(Shared));
}

}  // namespace
}  // namespace recordmanager
