// The real Butil killed at every system call that can change a file, a lock or a name: strace
// runs it once to list those calls, then again for each one, killing Butil (SIGKILL) as it makes
// that call. After each kill the data file is whole on its own and holds exactly its old records
// or exactly its new ones (the old before the rename, the new from it on), with no log beside it
// for a later open to judge; the daemon, which had the file open, reads it; the next Butil
// removes whatever new file the killed one left and goes in. -create, -load and -replace are each
// killed so, and after each -replace a backup copied back over the file is what the daemon and
// -stat show.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "recordmanager/testing/loads_and_lookups.h"
#include "recordmanager/testing/soak.h"
#include "recordmanager/testing/test_daemon.h"

namespace recordmanager {
namespace {

using testing::Caller;
using testing::RecordText;

// The calls that change what is on disk or who holds it; a kill before any other call is a kill
// after the last of these.
constexpr const char* kChangingCalls =
    "open,openat,creat,write,pwrite64,writev,pwritev,fsync,fdatasync,rename,renameat,renameat2,"
    "unlink,unlinkat,link,linkat,flock,fcntl,ftruncate,fallocate,close,fchmod,fchown,mkdir";

// What a traced Butil runs with: a build under AddressSanitizer checks for leaks at exit with a
// tracer of its own, which cannot attach beside strace.
constexpr const char* kUnderStrace = "ASAN_OPTIONS=\"${ASAN_OPTIONS}:detect_leaks=0\" ";

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

std::string ButilLine(const std::vector<std::string>& arguments) {
  std::string line = BUTIL_PATH;
  for (const std::string& argument : arguments) {
    line += ' ';
    line += Quoted(argument);
  }
  line += " >/dev/null 2>&1";
  return line;
}

// Butil's exit code, or -1 when it did not exit.
int Butil(const std::vector<std::string>& arguments) {
  const int status = std::system(ButilLine(arguments).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The changing calls Butil makes, in order, each as its name and the how-manieth call of that
// name it is (what strace's injection counts); empty when strace cannot trace it.
std::vector<std::pair<std::string, int>> ChangingCalls(const std::vector<std::string>& arguments,
                                                       const std::string& trace) {
  const std::string line = std::string(kUnderStrace) + "strace -qq -o " + Quoted(trace) +
                           " -e trace=" + kChangingCalls + " " + ButilLine(arguments);
  std::vector<std::pair<std::string, int>> calls;
  const int status = std::system(line.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return calls;
  }
  std::ifstream in(trace);
  std::map<std::string, int> seen;
  for (std::string entry; std::getline(in, entry);) {
    const std::size_t paren = entry.find('(');
    if (paren == std::string::npos || entry.starts_with("+++") || entry.starts_with("---")) {
      continue;
    }
    const std::string name = entry.substr(0, paren);
    calls.emplace_back(name, ++seen[name]);
  }
  return calls;
}

// Runs Butil with `arguments`, killed as it makes call `call`; true when it was killed there.
bool KillAt(const std::vector<std::string>& arguments, const std::pair<std::string, int>& call) {
  const std::string line =
      std::string(kUnderStrace) + "strace -qq -o /dev/null -e trace=" + call.first +
      " -e inject=" + call.first + ":signal=KILL:when=" + std::to_string(call.second) + " " +
      ButilLine(arguments);
  const int status = std::system(line.c_str());
  return (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL) ||
         (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

bool StraceWorks() {
  return std::system("strace -qq -o /dev/null true >/dev/null 2>&1") == 0;
}

std::vector<std::string> Lines(char prefix, int from, int count, char fill) {
  std::vector<std::string> lines;
  char key[32];
  for (int i = from; i < from + count; ++i) {
    std::snprintf(key, sizeof key, "%c%05d260109", prefix, i);
    lines.push_back(RecordText(key, fill));
  }
  return lines;
}

void WriteText(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream out(path, std::ios::binary);
  for (const std::string& line : lines) {
    out << line << '\n';
  }
}

std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

class ButilKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(daemon_.pid(), 0) << "Btrieve did not load";
    if (!StraceWorks()) {
      GTEST_SKIP() << "strace cannot trace here (not installed, or ptrace refused)";
    }
  }

  // The names beside the data file that begin with its own.
  std::vector<std::string> Beside() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(files_.path())) {
      const std::string name = entry.path().filename().string();
      if (name != "data" && name.starts_with("data")) {
        names.push_back(name);
      }
    }
    return names;
  }

  // Kills `arguments` at each of its changing calls in turn on a data file restored from
  // `original` ("" for none) before each, and checks what each kill leaves; `expectBefore` and
  // `expectAfter` are the records the file holds before and after. `afterEach` runs once each
  // kill has been checked, with whether it left the new records.
  void KillAtEveryCall(const std::string& what, const std::vector<std::string>& arguments,
                       const std::string& original, const std::vector<std::string>& expectBefore,
                       const std::vector<std::string>& expectAfter,
                       const std::function<void(bool)>& afterEach) {
    SCOPED_TRACE(what);
    const std::string data = files_.File("data");
    const auto restore = [&] {
      std::filesystem::remove(data);
      for (const std::string& name : Beside()) {
        std::filesystem::remove(files_.File(name));
      }
      if (!original.empty()) {
        std::filesystem::copy_file(original, data);
      }
    };
    restore();
    const std::vector<std::pair<std::string, int>> calls =
        ChangingCalls(arguments, files_.File("trace.txt"));
    ASSERT_GT(calls.size(), 10u) << "Butil did not run to its end under strace";
    std::string failure;
    ASSERT_TRUE(testing::FileRecords(data, failure) == expectAfter) << failure;
    bool committed = false;
    std::uint64_t killedOld = 0;
    std::uint64_t killedNew = 0;
    for (const auto& call : calls) {
      SCOPED_TRACE("killed at " + call.first + " #" + std::to_string(call.second));
      restore();
      Caller reader;
      if (!original.empty()) {
        ASSERT_EQ(reader.Open(data), kStatusSuccess);
      }
      if (!KillAt(arguments, call)) {
        continue;  // it ended before that call (a call strace saw of its own)
      }
      // The file at the name is whole, alone: the old or the new, never a log to judge.
      std::vector<std::string> held;
      if (std::filesystem::exists(data)) {
        held = testing::FileRecords(data, failure);
        ASSERT_TRUE(failure.empty()) << failure;
      } else {
        ASSERT_TRUE(original.empty()) << "the data file is gone";
      }
      const bool isNew = std::filesystem::exists(data) && held == expectAfter;
      ASSERT_TRUE(isNew ||
                  (original.empty() ? !std::filesystem::exists(data) : held == expectBefore))
          << held.size() << " records, neither before nor after";
      ASSERT_FALSE(committed && !isNew) << "the old records after the new ones";
      committed = isNew;
      ++(isNew ? killedNew : killedOld);
      for (const std::string& name : Beside()) {
        EXPECT_TRUE(name.starts_with("data.new-") || name == "data.lock") << name;
      }
      if (!original.empty()) {
        // The daemon, which had the file open, reads what is there now.
        ASSERT_EQ(reader.Find("K99999999999"), kStatusSuccess);
        EXPECT_EQ(reader.Found(), (isNew ? expectAfter : expectBefore).back().substr(0, 12));
      }
      afterEach(isNew);
      if (HasFatalFailure()) {
        return;
      }
      // The next Butil removes what the killed one left, and goes in.
      if (!std::filesystem::exists(data)) {
        ASSERT_EQ(Butil({"-create", data}), 0);
      }
      ASSERT_EQ(Butil({"-load", next_, data}), 0);
      ASSERT_EQ(Butil({"-check", data}), 0);
      EXPECT_TRUE(Beside().empty()) << Beside().front();
      reader.Close();
    }
    EXPECT_GT(killedNew, 0u);
    EXPECT_GT(killedOld, 0u);
    killed_ += killedOld + killedNew;
    testing::ReportSoakCount("step-kills-leaving-the-old-records", killedOld);
    testing::ReportSoakCount("step-kills-leaving-the-new-records", killedNew);
  }

  testing::TemporaryDirectory files_;
  testing::ProgramDaemon daemon_{BTRIEVE_PATH};
  const std::string next_ = files_.File("next.txt");
  std::uint64_t killed_ = 0;
};

TEST_F(ButilKillTest, KilledAtAnyCallAWriteLeavesTheOldFileOrTheNew) {
  WriteText(next_, {RecordText("ZNEXT 260109", 'z')});
  const std::string data = files_.File("data");
  const std::string original = files_.File("original");
  const std::vector<std::string> old = Lines('K', 0, 120, 'o');
  testing::MakeForecastFile(original, testing::AsRecords(old));
  const std::string text = files_.File("week.txt");
  const std::vector<std::string> week = Lines('K', 60, 120, 'n');  // half of them new keys
  std::vector<std::string> fresh(week.begin() + 60, week.end());
  WriteText(files_.File("fresh.txt"), fresh);
  std::vector<std::string> loaded = old;
  loaded.insert(loaded.end(), fresh.begin(), fresh.end());

  KillAtEveryCall("-create", {"-create", data}, "", {}, {}, [&](bool) {});
  KillAtEveryCall("-load", {"-load", files_.File("fresh.txt"), data}, original, old, Sorted(loaded),
                  [&](bool) {});
  // A backup taken before the replacement and copied back over the file after it was killed:
  // the daemon's session on the file, and -stat, see the backup's records, whatever the kill
  // left.
  WriteText(text, week);
  const std::string backup = files_.File("backup.db");
  std::filesystem::copy_file(original, backup);
  Caller session;
  KillAtEveryCall("-replace", {"-replace", text, data}, original, old, Sorted(week), [&](bool) {
    ASSERT_EQ(session.Open(data), kStatusSuccess);
    testing::CopyInPlace(backup, data);
    ASSERT_EQ(session.Find("K99999999999"), kStatusSuccess);
    EXPECT_EQ(session.Found(), old.back().substr(0, 12));
    const std::string out = files_.File("stat.txt");
    ASSERT_EQ(std::system((std::string(BUTIL_PATH) + " -stat " + Quoted(data) + " >" + Quoted(out) +
                           " 2>&1")
                              .c_str()),
              0);
    EXPECT_NE(testing::ReadText(out).find("Records: 120\n"), std::string::npos)
        << testing::ReadText(out);
    EXPECT_EQ(session.Close(), kStatusSuccess);
  });
  // A soak goes on with loads of random sizes into files of random sizes.
  if (testing::Soaking()) {
    const std::uint64_t seed = testing::SoakSeed();
    SCOPED_TRACE("SOAK_SEED=" + std::to_string(seed));
    std::mt19937_64 random(seed);
    const auto end = std::chrono::steady_clock::now() + testing::SoakDuration({});
    while (std::chrono::steady_clock::now() < end && !HasFatalFailure()) {
      const int held = 1 + static_cast<int>(random() % 400);
      const int added = 1 + static_cast<int>(random() % 400);
      const std::vector<std::string> before = Lines('K', 0, held, 'o');
      const std::vector<std::string> more = Lines('K', held, added, 'n');
      std::filesystem::remove(original);
      testing::MakeForecastFile(original, testing::AsRecords(before));
      WriteText(files_.File("fresh.txt"), more);
      std::vector<std::string> all = before;
      all.insert(all.end(), more.begin(), more.end());
      KillAtEveryCall("-load of " + std::to_string(added) + " into " + std::to_string(held),
                      {"-load", files_.File("fresh.txt"), data}, original, before, Sorted(all),
                      [&](bool) {});
    }
  }
  testing::ReportSoakCount("step-kills", killed_);
}

// -save's text reaches the disk before it takes the text's name: the new file is synced, then
// renamed over the old text, then the directory is synced; so a power cut leaves the old text or
// the new one whole. strace, showing each descriptor's file (-y), gives the order.
TEST(ButilSaveSyncTest, TheTextIsSyncedBeforeItIsRenamedIn) {
  if (!StraceWorks()) {
    GTEST_SKIP() << "strace cannot trace here (not installed, or ptrace refused)";
  }
  testing::TemporaryDirectory files;
  const std::string data = files.File("data");
  testing::MakeForecastFile(data, testing::AsRecords({RecordText("AAPL  260109", 'a')}));
  const std::string text = files.File("saved.txt");
  WriteText(text, {"old"});
  const std::string trace = files.File("trace.txt");
  const std::string line = std::string(kUnderStrace) + "strace -qq -y -o " + Quoted(trace) +
                           " -e trace=fsync,fdatasync,rename,renameat,renameat2 " +
                           ButilLine({"-save", data, text});
  ASSERT_EQ(std::system(line.c_str()), 0);
  EXPECT_EQ(testing::ReadText(text), RecordText("AAPL  260109", 'a') + "\n");

  std::vector<std::string> calls;
  std::ifstream in(trace);
  for (std::string call; std::getline(in, call);) {
    calls.push_back(call);
  }
  // The rename of the new file (the text's name and a suffix) over the text.
  const auto renamed = std::find_if(calls.begin(), calls.end(), [&](const std::string& call) {
    return call.starts_with("rename") && call.find("\"" + text + "\")") != std::string::npos;
  });
  ASSERT_NE(renamed, calls.end()) << "no rename over " << text;
  const std::size_t from = renamed->find("\"" + text + ".");
  ASSERT_NE(from, std::string::npos) << *renamed;
  const std::string written = renamed->substr(from + 1, renamed->find('"', from + 1) - from - 1);
  const auto synced = [&](auto begin, auto end, const std::string& path) {
    return std::any_of(begin, end, [&](const std::string& call) {
      return (call.starts_with("fsync(") || call.starts_with("fdatasync(")) &&
             call.find("<" + path + ">") != std::string::npos;
    });
  };
  EXPECT_TRUE(synced(calls.begin(), renamed, written))
      << written << " not synced before its rename";
  EXPECT_TRUE(synced(renamed, calls.end(), files.path())) << "the directory not synced after it";
}

}  // namespace
}  // namespace recordmanager
