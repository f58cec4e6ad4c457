// A file is never written where it is read: a load builds a new file and renames it over the
// name, as a new week's file copied or moved in replaces it. Readers see the new file at their
// next call; nothing is left beside a file, and nothing beside one is ever read into it but the
// own log of a file of an earlier build, which its first write turns into the new form.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "recordmanager/engine/sqlite/log_owner.h"
#include "recordmanager/engine/sqlite/new_file.h"
#include "recordmanager/engine/sqlite/sqlite_engine.h"
#include "recordmanager/testing/loads_and_lookups.h"
#include "recordmanager/testing/test_daemon.h"

namespace recordmanager {
namespace {

using testing::MakeRecord;

// The records of one week: 30 symbols, each with a record of week `week` whose figures say
// which week it is.
std::vector<Record> Week(int week) {
  std::vector<Record> records;
  for (int i = 0; i < 30; ++i) {
    records.push_back(MakeRecord(
        testing::ScatteredSymbol(static_cast<std::size_t>(i)) + "26010" + std::to_string(week),
        static_cast<char>('0' + week)));
  }
  return records;
}

Key KeyOf(std::string_view text) {
  Key key{};
  std::copy_n(text.begin(), std::min(text.size(), kKeyLength), key.begin());
  return key;
}

// The week of the latest record of the first symbol, as a reader finds it; -1 when the search
// fails, with its status in `status`.
int WeekSeen(StorageFile& file, Status* status = nullptr) {
  Record record{};
  const Status found =
      file.GetLessThanOrEqual(KeyOf(testing::ScatteredSymbol(0) + "999999"), record);
  if (status != nullptr) {
    *status = found;
  }
  return found == kStatusSuccess ? record[95] - '0' : -1;
}

std::uintmax_t SizeOf(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// The names in `directory`, sorted.
std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Whether the file at `path` is in WAL mode, as earlier builds made files.
bool InWalModeOnDisk(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> header(100);
  in.read(reinterpret_cast<char*>(header.data()), static_cast<std::streamsize>(header.size()));
  return InWalMode(header);
}

class FileReplacementTest : public ::testing::Test {
 protected:
  std::unique_ptr<StorageEngine> engine_ = MakeSqliteEngine();
  testing::TemporaryDirectory directory_;
  const std::string path_ = directory_.File("#DSK_BTR.ROT");
  const std::string incoming_ = directory_.File("new.db");

  Status Load(const std::string& path, const std::vector<Record>& records) {
    std::unique_ptr<StorageFile> file;
    Status status = engine_->Open(path, OpenMode::kMaintenance, file).status;
    std::size_t failed = 0;
    std::vector<const Record*> pointers = testing::PointersTo(records);
    std::sort(pointers.begin(), pointers.end(),
              [](const Record* a, const Record* b) { return *a < *b; });
    if (status == kStatusSuccess) {
      status = file->InsertAll(pointers, failed, {}).status;
    }
    return status;
  }

  std::unique_ptr<StorageFile> Reader(const std::string& path) {
    std::unique_ptr<StorageFile> file;
    EXPECT_EQ(engine_->Open(path, OpenMode::kReadOnlyUse, file).status, kStatusSuccess) << path;
    return file;
  }

  // The file holds `expected` and nothing else, whole, and reads so by every way in.
  void ExpectWhole(const std::string& path, std::vector<Record> expected) {
    std::unique_ptr<StorageFile> file = Reader(path);
    ASSERT_NE(file, nullptr);
    std::vector<std::string> problems;
    std::uint64_t records = 0;
    ASSERT_EQ(file->Check([&](const std::string& p) { problems.push_back(p); }, records),
              kStatusSuccess);
    EXPECT_TRUE(problems.empty()) << problems.size()
                                  << " problems, the first: " << problems.front();
    std::vector<Record> scanned;
    ASSERT_EQ(file->Scan([&](const Record& r) {
      scanned.push_back(r);
      return true;
    }),
              kStatusSuccess);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(scanned, expected);
  }

  static std::vector<Record> Weeks(int from, int to) {
    std::vector<Record> all;
    for (int week = from; week <= to; ++week) {
      const std::vector<Record> one = Week(week);
      all.insert(all.end(), one.begin(), one.end());
    }
    return all;
  }
};

TEST_F(FileReplacementTest, ALoadACopyAndAMoveAreWhatReadersSeeAtTheirNextCall) {
  for (const bool move : {false, true}) {
    SCOPED_TRACE(move ? "moved" : "copied");
    std::filesystem::remove_all(directory_.path());
    std::filesystem::create_directory(directory_.path());
    testing::MakeForecastFile(path_, Week(1));
    std::unique_ptr<StorageFile> reader = Reader(path_);
    ASSERT_EQ(WeekSeen(*reader), 1);
    struct stat before {};
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);
    ASSERT_EQ(Load(path_, Week(2)), kStatusSuccess);
    struct stat after {};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "a load is a new file";
    EXPECT_EQ(WeekSeen(*reader), 2);
    // Nothing beside the file: no log, no index, no lock, no new file left.
    EXPECT_EQ(Names(directory_.path()), std::vector<std::string>{"#DSK_BTR.ROT"});
    testing::MakeForecastFile(incoming_, Week(3));
    if (move) {
      ASSERT_EQ(std::rename(incoming_.c_str(), path_.c_str()), 0);
    } else {
      testing::CopyInPlace(incoming_, path_);
    }
    // The reader that held the old file, and a new one.
    EXPECT_EQ(WeekSeen(*reader), 3);
    EXPECT_EQ(WeekSeen(*Reader(path_)), 3);
    ExpectWhole(path_, Week(3));
    // The next load goes into the new file.
    ASSERT_EQ(Load(path_, Week(4)), kStatusSuccess);
    EXPECT_EQ(WeekSeen(*reader), 4);
    ExpectWhole(path_, Weeks(3, 4));
  }
}

// A backup copied away and copied back is the backup: nothing beside the file remembers a load.
TEST_F(FileReplacementTest, ARestoredBackupIsTheBackup) {
  testing::MakeForecastFile(path_, Week(1));
  const std::string backup = directory_.File("backup.db");
  std::filesystem::copy_file(path_, backup);
  std::unique_ptr<StorageFile> reader = Reader(path_);
  ASSERT_EQ(Load(path_, Week(2)), kStatusSuccess);
  EXPECT_EQ(WeekSeen(*reader), 2);
  testing::CopyInPlace(backup, path_);
  EXPECT_EQ(WeekSeen(*reader), 1);
  EXPECT_EQ(WeekSeen(*Reader(path_)), 1);
  ExpectWhole(path_, Week(1));
}

// A file of an earlier build, in WAL mode, is read with its own log's committed pages, never with
// another file's log; its first write makes it a file of the new form, its log set aside.
TEST_F(FileReplacementTest, AFileOfAnEarlierBuildIsReadThroughItsOwnLogOnly) {
  testing::MakeEarlierBuildFile(path_, Week(1), Week(2));
  ASSERT_TRUE(InWalModeOnDisk(path_));
  ASSERT_GT(SizeOf(path_ + "-wal"), 0u);
  EXPECT_EQ(WeekSeen(*Reader(path_)), 2) << "the committed load in its log is the file's";
  ExpectWhole(path_, Weeks(1, 2));
  // The same with the largest pages there are.
  const std::string large = directory_.File("large.db");
  testing::MakeEarlierBuildFile(large, Week(1), Week(2), 65536);
  EXPECT_EQ(WeekSeen(*Reader(large)), 2);
  ExpectWhole(large, Weeks(1, 2));

  // The file alone (a backup of it) holds only what was in it before the load; beside the log
  // of another file it is read as it stands.
  const std::string alone = directory_.File("alone.db");
  std::filesystem::copy_file(path_, alone);
  EXPECT_EQ(WeekSeen(*Reader(alone)), 1);
  testing::MakeForecastFile(incoming_, Week(3));
  std::filesystem::copy_file(path_ + "-wal", incoming_ + "-wal");
  EXPECT_EQ(WeekSeen(*Reader(incoming_)), 3) << "a log beside a file of the new form is never read";
  testing::MakeEarlierBuildFile(directory_.File("other.db"), Week(5));
  std::filesystem::copy_file(path_ + "-wal", directory_.File("other.db-wal"));
  EXPECT_EQ(WeekSeen(*Reader(directory_.File("other.db"))), 5) << "another file's log";

  // Its readers need nothing beside it: the log index is cut to nothing under a reader, then
  // goes, and the file still reads, to that reader and to a new one.
  std::unique_ptr<StorageFile> reader = Reader(path_);
  EXPECT_EQ(WeekSeen(*reader), 2);
  ASSERT_TRUE(std::filesystem::exists(path_ + "-shm"));
  std::filesystem::resize_file(path_ + "-shm", 0);
  EXPECT_EQ(WeekSeen(*reader), 2);
  std::filesystem::remove(path_ + "-shm");
  reader = Reader(path_);
  EXPECT_EQ(WeekSeen(*reader), 2);
  EXPECT_FALSE(std::filesystem::exists(path_ + "-shm"));

  // The first write: a new file from the file's records as they stood with the log.
  ASSERT_EQ(Load(path_, Week(3)), kStatusSuccess);
  EXPECT_FALSE(InWalModeOnDisk(path_));
  EXPECT_EQ(WeekSeen(*reader), 3);
  ExpectWhole(path_, Weeks(1, 3));
  std::vector<std::string> names = Names(directory_.path());
  names.erase(
      std::remove_if(names.begin(), names.end(),
                     [](const std::string& name) { return name.rfind("#DSK_BTR.ROT", 0) != 0; }),
      names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "#DSK_BTR.ROT");
  EXPECT_EQ(names[1].rfind("#DSK_BTR.ROT-wal.other-file.", 0), 0u) << names[1];
}

TEST_F(FileReplacementTest, ANewFileKeepsWhatTheFileWasAndANameWithTwoFilesIsRefused) {
  testing::MakeForecastFile(path_, Week(1));
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  }
  // Through a symbolic link: the file it names is replaced, the link stays.
  const std::string link = directory_.File("link");
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  std::unique_ptr<StorageFile> reader = Reader(link);
  ASSERT_EQ(Load(link, Week(2)), kStatusSuccess);
  EXPECT_EQ(WeekSeen(*reader), 2);
  struct stat info {};
  ASSERT_EQ(::lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
  }

  // Two names: a new file would take one of them only.
  const std::string other = directory_.File("other name");
  ASSERT_EQ(::link(path_.c_str(), other.c_str()), 0);
  for (const std::string& name : {path_, other}) {
    for (const OpenMode mode : {OpenMode::kReadOnlyUse, OpenMode::kMaintenance}) {
      std::unique_ptr<StorageFile> file;
      EXPECT_EQ(engine_->Open(name, mode, file).status, kStatusFileHasLinks) << name;
    }
  }
  // A link made while the file is open: its next call is refused.
  Status status = kStatusSuccess;
  EXPECT_EQ(WeekSeen(*reader, &status), -1);
  EXPECT_EQ(status, kStatusFileHasLinks);
  ASSERT_EQ(::unlink(other.c_str()), 0);
  EXPECT_EQ(WeekSeen(*reader), 2);
}

// One writer at a time: a second waits for the lock (and would be refused with status 33 after
// the lock wait); a new file left by a killed writer goes with the next write, never one that a
// writer holding the lock is still building.
TEST_F(FileReplacementTest, OneWriterAtATimeAndWhatAKilledOneLeftGoes) {
  testing::MakeForecastFile(path_, Week(1));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // A writer that takes the lock, begins its new file and is killed there.
    sqlite::WriterLock lock;
    sqlite::NewFile next;
    struct stat info {};
    const bool made = lock.Take(path_, std::chrono::seconds(5)).ok() &&
                      ::stat(path_.c_str(), &info) == 0 && next.Make(path_, 0600, &info).ok();
    const char byte = made ? 'y' : 'n';
    [[maybe_unused]] const ssize_t n = ::write(ready[1], &byte, 1);
    for (;;) {
      ::pause();
    }
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, 'y');
  const auto newFiles = [&] {
    std::size_t count = 0;
    for (const std::string& name : Names(directory_.path())) {
      count += sqlite::IsNewFileName(path_, name) ? 1u : 0u;
    }
    return count;
  };
  EXPECT_EQ(newFiles(), 1u);
  sqlite::WriterLock second;
  EXPECT_EQ(second.Take(path_, std::chrono::milliseconds(50)).status, kStatusFileLocked);
  EXPECT_EQ(newFiles(), 1u) << "the new file of a writer that holds the lock stays";

  // A load started now waits for the lock, and goes in once the writer is gone.
  Status loaded = kStatusInternalError;
  std::thread load([&] { loaded = Load(path_, Week(2)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(newFiles(), 1u);
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  load.join();
  EXPECT_EQ(loaded, kStatusSuccess);
  EXPECT_EQ(Names(directory_.path()), std::vector<std::string>{"#DSK_BTR.ROT"});
  ExpectWhole(path_, Weeks(1, 2));
  EXPECT_FALSE(sqlite::IsNewFileName(path_, "#DSK_BTR.ROT.new-abcde"));
  EXPECT_FALSE(sqlite::IsNewFileName(path_, "#DSK_BTR.ROT.new-abcdef1"));
  EXPECT_FALSE(sqlite::IsNewFileName(path_, "#DSK_BTR.ROT.new-abc/ef"));
  EXPECT_TRUE(sqlite::IsNewFileName(path_, "#DSK_BTR.ROT.new-abcDE9"));
}

}  // namespace
}  // namespace recordmanager
