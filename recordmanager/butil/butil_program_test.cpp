// Runs the real Butil program, for what only a whole process shows.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "recordmanager/engine/sqlite/sqlite_engine.h"
#include "recordmanager/testing/postgres_server.h"
#include "recordmanager/testing/read_only_mount.h"
#include "recordmanager/testing/test_daemon.h"

namespace recordmanager {
namespace {

// How a run of the real Butil ended, and what it wrote.
struct Ran {
  int exitCode = -1;  // -1 when a signal ended it
  int signal = 0;
  std::string out;
  std::string err;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the real Butil with `arguments`, its standard input from `input`, its standard output to
// `output` (or a file kept for the result) and its standard error to a file in `directory`;
// `inChild` runs in the child just before (a limit, another user). `program` is Butil or a copy
// of it.
Ran RunProgram(const testing::TemporaryDirectory& directory,
               const std::vector<std::string>& arguments, const std::function<void()>& inChild = {},
               const std::string& input = "/dev/null", const std::string& output = {},
               const std::string& program = BUTIL_PATH) {
  const std::string outFile = output.empty() ? directory.File("butil.out") : output;
  const std::string errFile = directory.File("butil.err");
  const pid_t child = ::fork();
  if (child == 0) {
    const int in = ::open(input.c_str(), O_RDONLY);
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, STDIN_FILENO) < 0 ||
        ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
      ::_exit(127);
    }
    if (inChild) {
      inChild();
    }
    std::vector<char*> argv = {const_cast<char*>("Butil")};
    for (const std::string& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  Ran ran;
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) {
    return ran;
  }
  if (WIFEXITED(status)) {
    ran.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    ran.signal = WTERMSIG(status);
  }
  if (output.empty()) {
    ran.out = ReadAll(outFile);
  }
  ran.err = ReadAll(errFile);
  return ran;
}

// Sets a limit in a child before it runs Butil.
std::function<void()> Limit(int resource, rlim_t bytes) {
  return [resource, bytes] {
    const rlimit limit{bytes, bytes};
    if (::setrlimit(resource, &limit) != 0) {
      ::_exit(126);
    }
  };
}

std::uint64_t RecordCount(const std::string& data) {
  auto engine = MakeSqliteEngine();
  std::unique_ptr<StorageFile> file;
  std::uint64_t count = 0;
  if (engine->Open(data, OpenMode::kReadOnlyUse, file).status != kStatusSuccess ||
      file->Count(count) != kStatusSuccess) {
    ADD_FAILURE() << "cannot count the records of " << data;
  }
  return count;
}

// The names in `directory`, so that a test sees what a command left behind.
std::set<std::string> Names(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A text of `count` records of distinct keys.
std::string Text(std::size_t count, const std::string& date = "260109") {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    const Record record = testing::MakeRecord(testing::ScatteredSymbol(i) + date, '0');
    text.append(reinterpret_cast<const char*>(record.data()), record.size());
    text += '\n';
  }
  return text;
}

// A load short of memory (a text larger than the address space left, mapped or read from a
// stream) says so, naming the limit, and changes nothing.
TEST(ButilProgramTest, ALoadShortOfMemorySaysSoAndChangesNothing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer reserves more address space than the limit leaves";
#endif
  testing::TemporaryDirectory directory;
  const std::string data = directory.File("data");
  testing::MakeForecastFile(data, {testing::MakeRecord("AAPL  260109")});
  const std::string text = directory.File("huge.txt");
  { std::ofstream out(text, std::ios::binary); }
  ASSERT_EQ(::truncate(text.c_str(), off_t{512} << 20), 0);  // sparse: no space taken
  // A text larger than a load takes is refused before it is read, whatever the memory.
  Ran ran = RunProgram(directory, {"-load", text, data}, Limit(RLIMIT_AS, rlim_t{256} << 20));
  EXPECT_EQ(ran.exitCode, 1) << ran.err;
  EXPECT_EQ(ran.err, "Butil: cannot read " + text +
                         ": it is 536870912 bytes, more than one load takes (25165824 bytes, 24 "
                         "MiB): load it in parts\n");
  // A stream is read into memory, which a limit can leave too little of for a text of the size
  // a load takes.
  ran =
      RunProgram(directory, {"-load", "-", data}, Limit(RLIMIT_AS, rlim_t{48} << 20), "/dev/zero");
  EXPECT_EQ(ran.exitCode, 1) << ran.err;
  EXPECT_EQ(ran.err, "Butil: out of memory: the address-space limit is 49152 KiB (ulimit -v)\n");
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(RecordCount(data), 1u);
}

// Under a file-size limit, a -save and a load that would pass it fail with a message naming
// the limit, rather than being killed by SIGXFSZ; the target and the data file stay as they
// were, and nothing is left behind.
TEST(ButilProgramTest, TheFileSizeLimitIsAReason) {
  testing::TemporaryDirectory directory;
  const std::string data = directory.File("data");
  std::vector<Record> records;
  for (std::size_t i = 0; i < 3000; ++i) {
    records.push_back(testing::MakeRecord(testing::ScatteredSymbol(i) + "260102", '0'));
  }
  testing::MakeForecastFile(data, records);
  const std::string out = directory.File("out.txt");
  std::ofstream(out) << "old\n";
  const std::set<std::string> before = Names(directory.path());

  const Ran saved = RunProgram(directory, {"-save", data, out}, Limit(RLIMIT_FSIZE, 64 << 10));
  EXPECT_EQ(saved.exitCode, 1) << saved.signal;
  EXPECT_EQ(saved.err, "Butil: cannot write " + out +
                           ": File too large: the file-size limit is 64 KiB (ulimit -f)\n");
  EXPECT_EQ(ReadAll(out), "old\n");

  const std::string text = directory.File("week.txt");
  std::ofstream(text, std::ios::binary) << Text(20000);
  const Ran loaded = RunProgram(directory, {"-load", text, data}, Limit(RLIMIT_FSIZE, 1 << 20));
  EXPECT_EQ(loaded.exitCode, 1) << loaded.signal;
  EXPECT_EQ(loaded.err.rfind("Butil: cannot load " + data + ": ", 0), 0u) << loaded.err;
  EXPECT_NE(loaded.err.find(": File too large: the file-size limit is 1024 KiB (ulimit -f)\n"),
            std::string::npos)
      << loaded.err;
  EXPECT_EQ(loaded.out, "");
  EXPECT_EQ(RecordCount(data), 3000u);
  std::set<std::string> after = Names(directory.path());
  for (const char* made : {"week.txt", "butil.out", "butil.err"}) {
    after.erase(made);
  }
  EXPECT_EQ(after, before);
}

// The output of -stat, -check and --help is what they were asked for: when it is lost (to a
// full device), they fail and say why. A command whose work is done says so, and succeeds.
TEST(ButilProgramTest, LostOutputIsAFailure) {
  testing::TemporaryDirectory directory;
  const std::string data = directory.File("data");
  testing::MakeForecastFile(data, {testing::MakeRecord("AAPL  260109")});
  const std::string lost =
      "Butil: cannot write standard output: disk full (no space or no inodes left on the "
      "device)\n";
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-stat", data}, {"-check", data}, {"--help"}}) {
    const Ran ran = RunProgram(directory, arguments, {}, "/dev/null", "/dev/full");
    EXPECT_EQ(ran.exitCode, 1) << arguments[0];
    EXPECT_EQ(ran.err, lost) << arguments[0];
  }
  const Ran saved = RunProgram(directory, {"-save", data, directory.File("out.txt")}, {},
                               "/dev/null", "/dev/full");
  EXPECT_EQ(saved.exitCode, 0);
  EXPECT_EQ(saved.err, lost);
  EXPECT_EQ(ReadAll(directory.File("out.txt")).size(), 97u);
}

// With no inode left where the text goes, -save says the disk is full, and leaves the old text.
TEST(ButilProgramTest, NoInodeLeftIsADiskFull) {
  testing::TemporaryDirectory directory;
  const std::string data = directory.File("data");
  testing::MakeForecastFile(data, {testing::MakeRecord("AAPL  260109")});
  const std::string small = directory.File("small");
  ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
  const testing::TmpfsMount mount(small, "size=1m,nr_inodes=8");
  if (!mount.mounted()) {
    GTEST_SKIP() << mount.failure();
  }
  const std::string old = small + "/old.txt";
  std::ofstream(old) << "old\n";
  for (int i = 0;; ++i) {
    const int fd = ::open((small + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0) {
      ASSERT_EQ(errno, ENOSPC);
      break;
    }
    ::close(fd);
  }
  for (const std::string& target : {old, small + "/new.txt"}) {
    const Ran ran = RunProgram(directory, {"-save", data, target});
    EXPECT_EQ(ran.exitCode, 1);
    EXPECT_EQ(ran.err, "Butil: cannot write " + target +
                           ": disk full (no space or no inodes left on the device)\n");
  }
  EXPECT_EQ(ReadAll(old), "old\n");
}

// A data file where no inode is left for the writer's lock or for a new file beside it: a load
// says the disk is full (status 37), not that the file is missing, and leaves the file as it was;
// the viewer's open, which needs nothing beside the file, works.
TEST(ButilProgramTest, NoInodeLeftForANewFileIsADiskFull) {
  testing::TemporaryDirectory directory;
  const std::string made = directory.File("made");
  testing::MakeForecastFile(made, {testing::MakeRecord("AAPL  260109")});
  const std::string text = directory.File("week.txt");
  std::ofstream(text, std::ios::binary) << Text(2, "260116");
  // The tmpfs's root and the data file take two inodes: none left for the lock, or one.
  for (const int inodes : {2, 3}) {
    SCOPED_TRACE(std::to_string(inodes) + " inodes");
    const std::string small = directory.File("small" + std::to_string(inodes));
    ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
    const testing::TmpfsMount mount(small, "size=1m,nr_inodes=" + std::to_string(inodes));
    if (!mount.mounted()) {
      GTEST_SKIP() << mount.failure();
    }
    const std::string data = small + "/data";
    std::filesystem::copy_file(made, data);
    const Ran loaded = RunProgram(directory, {"-load", text, data});
    EXPECT_EQ(loaded.exitCode, 1);
    EXPECT_NE(loaded.err.find(data + ": disk full (status 37)"), std::string::npos) << loaded.err;
    EXPECT_EQ(RecordCount(data), 1u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(small), {}), 1);
  }
}

// A load onto a small file system, filled to a different point each time: it succeeds with a
// file that is whole on its own (a copy of it alone reads and checks), or fails saying the disk
// is full (status 37) with the old file untouched and nothing left beside it.
TEST(ButilProgramTest, ALoadOnAFullDiskFailsWithStatus37OrLeavesAWholeFile) {
  testing::TemporaryDirectory directory;
  const std::string text = directory.File("week.txt");
  std::ofstream(text, std::ios::binary) << Text(40000, "260116");
  const std::string small = directory.File("small");
  ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
  const testing::TmpfsMount mount(small, "size=16m");
  if (!mount.mounted()) {
    GTEST_SKIP() << mount.failure();
  }
  const std::string data = small + "/#DSK_BTR.ROT";
  int loaded = 0;
  int full = 0;
  for (const int fillerMiB : {0, 6, 8, 9, 10, 11, 12, 14, 15}) {
    SCOPED_TRACE(std::to_string(fillerMiB) + " MiB taken");
    for (const auto& entry : std::filesystem::directory_iterator(small)) {
      std::filesystem::remove(entry.path());
    }
    {
      std::ofstream filler(small + "/filler", std::ios::binary);
      const std::string mib(1 << 20, 'f');
      for (int i = 0; i < fillerMiB; ++i) {
        filler << mib;
      }
    }
    const Ran created = RunProgram(directory, {"-create", data});
    if (created.exitCode != 0) {
      EXPECT_NE(created.err.find("disk full (status 37)"), std::string::npos) << created.err;
      EXPECT_FALSE(std::filesystem::exists(data));
      ++full;
      continue;
    }
    const Ran ran = RunProgram(directory, {"-load", text, data});
    if (ran.exitCode == 0) {
      ++loaded;
      const std::string alone = directory.File("alone.db");
      std::filesystem::remove(alone);
      std::filesystem::copy_file(data, alone);
      EXPECT_EQ(RecordCount(alone), 40000u);
      EXPECT_EQ(RunProgram(directory, {"-check", alone}).exitCode, 0);
    } else {
      ++full;
      EXPECT_EQ(ran.err, "Butil: cannot load " + data + ": disk full (status 37)\n");
      EXPECT_EQ(RecordCount(data), 0u);
    }
    for (const auto& entry : std::filesystem::directory_iterator(small)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "filler" || name == "#DSK_BTR.ROT") << name << " left";
    }
  }
  EXPECT_GT(loaded, 0);
  EXPECT_GT(full, 0);
}

// A load from a standard input that is closed says so, rather than that the text is empty.
TEST(ButilProgramTest, AClosedStandardInputSaysSo) {
  testing::TemporaryDirectory directory;
  const std::string data = directory.File("data");
  testing::MakeForecastFile(data, {testing::MakeRecord("AAPL  260109")});
  const std::string errors = directory.File("errors.txt");
  for (const std::string command : {"-load", "-replace"}) {
    const int status = std::system(
        (std::string(BUTIL_PATH) + " " + command + " - '" + data + "' <&- 2>'" + errors + "'")
            .c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << command;
    EXPECT_EQ(ReadAll(errors),
              "Butil: cannot read standard input: it is closed (give the text's name, or - with "
              "the text on standard input)\n")
        << command;
  }
  EXPECT_EQ(RecordCount(data), 1u);
}

// Root may write anywhere, so a test of what is refused runs Butil as another user (nobody)
// then. That user may not reach the build tree (a checkout in a private directory), so it runs
// a copy of Butil in the test's own directory, which the test lets it reach.
struct AnotherUser {
  explicit AnotherUser(const testing::TemporaryDirectory& directory)
      : program(directory.File("Butil")) {
    std::filesystem::copy_file(BUTIL_PATH, program);
    ::chmod(program.c_str(), 0755);
    if (::geteuid() == 0) {
      become = [] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
          ::_exit(126);
        }
      };
    }
  }

  std::string program;           // the copy of Butil the other user runs
  std::function<void()> become;  // in the child: become that user (nothing when not root)
};

// A load or a replacement refused for a read-only place says which it is: a read-only file
// system, or a file or directory the user may not write (a new file is made beside it). Root may
// write any directory, so the test runs Butil as another user then.
TEST(ButilProgramTest, WritesRefusedInAReadOnlyPlaceSayWhy) {
  testing::TemporaryDirectory directory;
  ASSERT_EQ(::chmod(directory.path().c_str(), 0711), 0);
  const std::string text = directory.File("week.txt");
  std::ofstream(text, std::ios::binary) << Text(2, "260116");
  ASSERT_EQ(::chmod(text.c_str(), 0644), 0);
  const bool root = ::geteuid() == 0;
  const AnotherUser anotherUser(directory);
  struct Case {
    std::string name;
    bool fileWritable;
    bool directoryWritable;
    std::string why;  // with DATA for the file's name and DIR for its directory's
  };
  const Case cases[] = {
      {"directory", true, false, "you may not write in its directory DIR"},
      {"file", false, true, "you may not write DATA"},
      {"both", false, false, "you may write neither DATA nor its directory DIR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string place = directory.File(c.name);
    ASSERT_EQ(::mkdir(place.c_str(), 0700), 0);
    const std::string data = place + "/data";
    testing::MakeForecastFile(data, {testing::MakeRecord("AAPL  260109")});
    // Butil runs as the owner, or as another user when the test runs as root.
    ASSERT_EQ(::chmod(data.c_str(), c.fileWritable ? (root ? 0666 : 0644) : 0444), 0);
    ASSERT_EQ(::chmod(place.c_str(), c.directoryWritable ? (root ? 0777 : 0755) : 0555), 0);
    std::string why = c.why;
    for (const auto& [name, value] : {std::pair{"DATA", data}, {"DIR", place}}) {
      if (const std::size_t at = why.find(name); at != std::string::npos) {
        why.replace(at, std::string_view(name).size(), value);
      }
    }
    // The storage engine may refuse the file when it opens it or when it writes.
    const std::string refused = data + ": permission denied (status 34): " + why + "\n";
    for (const std::string command : {"-load", "-replace"}) {
      const Ran ran = RunProgram(directory, {command, text, data}, anotherUser.become, "/dev/null",
                                 {}, anotherUser.program);
      EXPECT_EQ(ran.exitCode, 1) << command;
      EXPECT_TRUE(ran.err == "Butil: cannot open " + refused ||
                  ran.err ==
                      "Butil: cannot " +
                          std::string(command == "-load" ? "load " : "replace the records of ") +
                          refused)
          << command << ": " << ran.err;
    }
    ASSERT_EQ(::chmod(place.c_str(), 0700), 0);
    EXPECT_EQ(RecordCount(data), 1u);
  }

  // A read-only file system refuses root as well.
  const std::string mounted = directory.File("mounted");
  ASSERT_EQ(::mkdir(mounted.c_str(), 0700), 0);
  const std::string data = mounted + "/data";
  testing::MakeForecastFile(data, {testing::MakeRecord("AAPL  260109")});
  const testing::ReadOnlyMount readOnly(mounted);
  if (!readOnly.mounted()) {
    GTEST_SKIP() << readOnly.failure();
  }
  for (const std::string command : {"-load", "-replace"}) {
    const Ran ran = RunProgram(directory, {command, text, data});
    EXPECT_EQ(ran.exitCode, 1) << command;
    EXPECT_EQ(ran.err, "Butil: cannot " +
                           std::string(command == "-load" ? "load " : "replace the records of ") +
                           data + ": permission denied (status 34): " + data +
                           " is on a read-only file system\n")
        << command;
  }
}

// A file in a read-only place is read as anywhere else: -stat, -save and -check work where
// nothing can be written beside the file, whether it stands alone or is a file of an earlier
// build with a load in its log (whose records then count), on a read-only file system and for a
// user who may not write the directory. A -save to a file there that the user may write is
// written in place, as a redirection writes it; on a read-only file system it is refused, which
// the message names.
TEST(ButilProgramTest, ReadsWorkInAReadOnlyPlace) {
  testing::TemporaryDirectory directory;
  ASSERT_EQ(::chmod(directory.path().c_str(), 0711), 0);
  const AnotherUser anotherUser(directory);
  const std::string first(reinterpret_cast<const char*>(testing::MakeRecord("AAPL  260109").data()),
                          kRecordLength);
  const std::string second(
      reinterpret_cast<const char*>(testing::MakeRecord("IBM   260109").data()), kRecordLength);
  for (const bool mount : {false, true}) {
    for (const bool logLeft : {false, true}) {
      const std::string name =
          std::string(mount ? "mounted" : "unwritable") + (logLeft ? "-log" : "");
      SCOPED_TRACE(name);
      const std::string place = directory.File(name);
      ASSERT_EQ(::mkdir(place.c_str(), 0755), 0);
      const std::string data = place + "/data";
      if (logLeft) {
        testing::MakeEarlierBuildFile(data, {testing::MakeRecord("AAPL  260109")},
                                      {testing::MakeRecord("IBM   260109")});
      } else {
        testing::MakeForecastFile(data, {testing::MakeRecord("AAPL  260109")});
      }
      const std::string text = place + "/saved.txt";
      std::ofstream(text) << "old\n";
      ASSERT_EQ(::chmod(text.c_str(), 0666), 0);
      struct stat before {};
      ASSERT_EQ(::stat(text.c_str(), &before), 0);
      ASSERT_EQ(::chmod(place.c_str(), 0555), 0);
      std::unique_ptr<testing::ReadOnlyMount> readOnly;
      if (mount) {
        readOnly = std::make_unique<testing::ReadOnlyMount>(place);
        if (!readOnly->mounted()) {
          GTEST_SKIP() << readOnly->failure();
        }
      }
      const std::function<void()> reader = mount ? std::function<void()>() : anotherUser.become;
      const std::string records = logLeft ? "2" : "1";
      const Ran stat =
          RunProgram(directory, {"-stat", data}, reader, "/dev/null", {}, anotherUser.program);
      EXPECT_EQ(stat.exitCode, 0) << stat.err;
      EXPECT_NE(stat.out.find("Records: " + records + "\n"), std::string::npos) << stat.out;
      const Ran saved =
          RunProgram(directory, {"-save", data, "-"}, reader, "/dev/null", {}, anotherUser.program);
      EXPECT_EQ(saved.exitCode, 0) << saved.err;
      EXPECT_EQ(saved.out, first + "\n" + (logLeft ? second + "\n" : ""));
      const Ran savedThere = RunProgram(directory, {"-save", data, text}, reader, "/dev/null", {},
                                        anotherUser.program);
      if (mount) {
        EXPECT_EQ(savedThere.exitCode, 1);
        EXPECT_EQ(savedThere.err, "Butil: cannot write " + text + ": Read-only file system\n");
        EXPECT_EQ(ReadAll(text), "old\n");
      } else {
        EXPECT_EQ(savedThere.exitCode, 0) << savedThere.err;
        EXPECT_EQ(savedThere.out,
                  "Saved " + records + " record" + (logLeft ? "s" : "") + " to " + text + "\n");
        EXPECT_EQ(ReadAll(text), saved.out);
        struct stat after {};
        ASSERT_EQ(::stat(text.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
      }
      const Ran checked =
          RunProgram(directory, {"-check", data}, reader, "/dev/null", {}, anotherUser.program);
      EXPECT_EQ(checked.exitCode, 0) << checked.err;
      EXPECT_EQ(checked.out,
                "Checked " + records + " record" + (logLeft ? "s" : "") + " in " + data + ": ok\n");
      readOnly.reset();
      ASSERT_EQ(::chmod(place.c_str(), 0755), 0);
      EXPECT_EQ(RecordCount(data), logLeft ? 2u : 1u);
    }
  }
}

// The text is read where it is mapped, so cutting it short during the load pulls pages from
// under Butil: the load fails with a message and the file is as it was.
TEST(ButilProgramTest, TextCutShortDuringALoadFailsAndChangesNothing) {
  testing::TemporaryDirectory directory;
  const std::string data = directory.File("data");
  testing::MakeForecastFile(data, {testing::MakeRecord("AAPL  260109")});
  const std::string text = directory.File("in.txt");
  constexpr std::size_t kRecords = 250000;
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
  while (shown.find(" of 250000 records") == std::string::npos &&
         (n = ::read(terminal, buffer, sizeof buffer)) > 0) {
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_NE(shown.find(" of 250000 records"), std::string::npos) << shown;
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
  ASSERT_EQ(engine->Open(data, OpenMode::kReadOnlyUse, file).status, kStatusSuccess);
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

// The program reaches a link's server: it makes the set, loads it and reads it back there.
TEST(ButilProgramTest, LinksLoadsAndReadsASetOnADatabaseServer) {
  const std::string programs = testing::PostgresProgramDirectory();
  if (programs.empty()) {
    GTEST_SKIP() << "no PostgreSQL server programs (initdb, pg_ctl, postgres) are installed";
  }
  const testing::PostgresServer server(programs);
  testing::TemporaryDirectory directory;
  const std::string data = directory.File("#DSK_BTR.ROT");
  Ran ran = RunProgram(directory, {"-link", data, server.ConnectionString()});
  ASSERT_EQ(ran.exitCode, 0) << ran.err;
  EXPECT_EQ(ran.out, "Made set #DSK_BTR.ROT on the database server; " + data + " links to it\n");
  std::ofstream(directory.File("in.txt"), std::ios::binary) << Text(5);
  ran = RunProgram(directory, {"-load", directory.File("in.txt"), data});
  ASSERT_EQ(ran.exitCode, 0) << ran.err;
  ran = RunProgram(directory, {"-save", data, "-"});
  EXPECT_EQ(ran.exitCode, 0) << ran.err;
  EXPECT_EQ(ran.out.size(), 5 * (kRecordLength + 1));
}

}  // namespace
}  // namespace recordmanager
