// A new week's file installed by copying or moving it over the one readers hold, with or without
// a log beside the old one (a load that could not give its log back; a daemon or a load killed
// with committed pages in the log): readers see the new file at their next call, and no log of
// one file is ever replayed into another.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

// The logs set aside in `directory`.
std::vector<std::string> SetAside(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.find("-wal.other-file.") != std::string::npos) {
      names.push_back(name);
    }
  }
  return names;
}

class FileReplacementTest : public ::testing::Test {
 protected:
  // The daemon's engine and Butil's.
  std::unique_ptr<StorageEngine> resident_ = MakeSqliteEngine({}, EngineUse::kResident);
  std::unique_ptr<StorageEngine> utility_ = MakeSqliteEngine();
  testing::TemporaryDirectory directory_;
  const std::string path_ = directory_.File("#DSK_BTR.ROT");
  const std::string incoming_ = directory_.File("new.db");

  void Load(const std::string& path, const std::vector<Record>& records) {
    std::unique_ptr<StorageFile> file;
    ASSERT_EQ(utility_->Open(path, OpenMode::kMaintenance, file).status, kStatusSuccess);
    std::size_t failed = 0;
    std::vector<const Record*> pointers = testing::PointersTo(records);
    std::sort(pointers.begin(), pointers.end(),
              [](const Record* a, const Record* b) { return *a < *b; });
    ASSERT_EQ(file->InsertAll(pointers, failed, {}).status, kStatusSuccess);
  }

  // Week 1 in the file, then week 2 loaded while `reader` holds a snapshot, so that the load
  // cannot give its log back; week 3 in a new file made elsewhere.
  void TwoWeeksAndANewFile(StorageFile& reader) {
    ASSERT_EQ(WeekSeen(reader), 1);
    Load(path_, Week(2));
    ASSERT_GT(SizeOf(path_ + "-wal"), 0u) << "the reader let the load give its log back";
    ASSERT_EQ(WeekSeen(reader), 2);
    testing::MakeForecastFile(incoming_, Week(3));
  }

  // The file holds `expected` and nothing else, whole, and reads so by every way in.
  void ExpectWhole(std::vector<Record> expected) {
    std::unique_ptr<StorageFile> file;
    ASSERT_EQ(utility_->Open(path_, OpenMode::kReadOnlyUse, file).status, kStatusSuccess);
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
  void ExpectWeekThree() { ExpectWhole(Week(3)); }
};

TEST_F(FileReplacementTest, ACopiedOrMovedFileIsWhatReadersSeeAndIsNeverDamaged) {
  for (const bool move : {false, true}) {
    for (const bool logLeft : {false, true}) {
      SCOPED_TRACE(std::string(move ? "moved" : "copied") +
                   (logLeft ? ", with the last load's log left" : ""));
      std::filesystem::remove_all(directory_.path());
      std::filesystem::create_directory(directory_.path());
      testing::MakeForecastFile(path_, Week(1));
      std::unique_ptr<StorageFile> reader;
      ASSERT_EQ(resident_->Open(path_, OpenMode::kReadOnlyUse, reader).status, kStatusSuccess);
      if (logLeft) {
        TwoWeeksAndANewFile(*reader);
      } else {
        ASSERT_EQ(WeekSeen(*reader), 1);
        reader->Idle();
        Load(path_, Week(2));
        EXPECT_EQ(SizeOf(path_ + "-wal"), 0u) << "a load gives its log back";
        testing::MakeForecastFile(incoming_, Week(3));
      }
      if (move) {
        ASSERT_EQ(std::rename(incoming_.c_str(), path_.c_str()), 0);
      } else {
        testing::CopyInPlace(incoming_, path_);
      }
      // The reader that held the old file, and a new one.
      EXPECT_EQ(WeekSeen(*reader), 3);
      std::unique_ptr<StorageFile> newReader;
      ASSERT_EQ(resident_->Open(path_, OpenMode::kReadOnlyUse, newReader).status, kStatusSuccess);
      EXPECT_EQ(WeekSeen(*newReader), 3);
      EXPECT_EQ(SetAside(directory_.path()).size(), logLeft ? 1u : 0u);
      reader.reset();
      newReader.reset();
      ExpectWeekThree();
      // The next load goes into the new file.
      Load(path_, Week(4));
      ASSERT_EQ(resident_->Open(path_, OpenMode::kReadOnlyUse, reader).status, kStatusSuccess);
      EXPECT_EQ(WeekSeen(*reader), 4);
    }
  }
}

// A copy written over the file in place while another program holds it open: SQLite's log
// index, which that program keeps, still gives the old file's size in pages. Whoever joins the
// index meanwhile gets a status, never a wrong record, and a load cannot go in; once the other
// program has let go (as the daemon does at its next call, or within a second when idle), the
// new file reads and loads whole.
TEST_F(FileReplacementTest, ACopyInPlaceBesideAnotherProgramsIndexIsNeverMisread) {
  // The new file much larger than the old one: the old size would hide most of its pages.
  std::vector<Record> incoming = Week(3);
  for (std::size_t i = 0; i < 3000; ++i) {
    incoming.push_back(MakeRecord(testing::ScatteredSymbol(1000 + i) + "260102", 'x'));
  }
  testing::MakeForecastFile(path_, Week(1));
  testing::MakeForecastFile(incoming_, incoming);
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Another program's session on the file, which looks at nothing until told to end.
    ::close(ready[0]);
    ::close(release[1]);
    std::unique_ptr<StorageFile> file;
    const bool opened =
        resident_->Open(path_, OpenMode::kReadOnlyUse, file).status == kStatusSuccess &&
        WeekSeen(*file) == 1;
    if (opened) {
      file->Idle();  // its snapshot goes, but it stays in the index
    }
    char byte = opened ? 'y' : 'n';
    [[maybe_unused]] ssize_t n = ::write(ready[1], &byte, 1);
    n = ::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  // A load through the index the other program keeps, which gives it the file's size in pages.
  std::vector<Record> second = Week(2);
  std::sort(second.begin(), second.end());
  {
    std::unique_ptr<StorageFile> loader;
    std::size_t failed = 0;
    ASSERT_EQ(utility_->Open(path_, OpenMode::kMaintenance, loader).status, kStatusSuccess);
    ASSERT_EQ(loader->InsertAll(testing::PointersTo(second), failed, {}).status, kStatusSuccess);
  }
  testing::CopyInPlace(incoming_, path_);
  std::unique_ptr<StorageFile> reader;
  Status status = resident_->Open(path_, OpenMode::kReadOnlyUse, reader).status;
  if (status == kStatusSuccess) {
    const int week = WeekSeen(*reader, &status);
    EXPECT_TRUE(week == 3 || (week == -1 && status != kStatusSuccess)) << week;
  }
  reader.reset();
  byte = 'x';
  ASSERT_EQ(::write(release[1], &byte, 1), 1);
  int waited = 0;
  ASSERT_EQ(::waitpid(holder, &waited, 0), holder);
  ::close(ready[0]);
  ::close(release[1]);

  ASSERT_EQ(resident_->Open(path_, OpenMode::kReadOnlyUse, reader).status, kStatusSuccess);
  EXPECT_EQ(WeekSeen(*reader), 3);
  std::uint64_t count = 0;
  ASSERT_EQ(reader->Count(count), kStatusSuccess);
  EXPECT_EQ(count, incoming.size());
  reader.reset();
  // A load large enough to take new pages.
  std::vector<Record> fourth = Week(4);
  for (std::size_t i = 0; i < 1000; ++i) {
    fourth.push_back(MakeRecord(testing::ScatteredSymbol(5000 + i) + "260123", '4'));
  }
  Load(path_, fourth);
  std::vector<Record> expected = incoming;
  expected.insert(expected.end(), fourth.begin(), fourth.end());
  ExpectWhole(expected);
}

TEST_F(FileReplacementTest, ALogLeftByAKilledProgramIsSetAsideBesideAFileCopiedIn) {
  // Whoever opens the file first after the copy: the daemon, or Butil for a load.
  for (const bool move : {false, true}) {
    for (StorageEngine* first : {resident_.get(), utility_.get()}) {
      SCOPED_TRACE(std::string(move ? "moved" : "copied") +
                   (first == resident_.get() ? ", the daemon first" : ", Butil first"));
      std::filesystem::remove_all(directory_.path());
      std::filesystem::create_directory(directory_.path());
      testing::MakeForecastFile(path_, Week(1));
      ASSERT_EQ(testing::LeaveALoadsLog(path_, Week(2)), "");
      testing::MakeForecastFile(incoming_, Week(3));
      if (move) {
        ASSERT_EQ(std::rename(incoming_.c_str(), path_.c_str()), 0);
      } else {
        testing::CopyInPlace(incoming_, path_);
      }
      std::unique_ptr<StorageFile> file;
      ASSERT_EQ(
          first
              ->Open(path_,
                     first == resident_.get() ? OpenMode::kReadOnlyUse : OpenMode::kMaintenance,
                     file)
              .status,
          kStatusSuccess);
      EXPECT_EQ(WeekSeen(*file), 3);
      file.reset();
      const std::vector<std::string> aside = SetAside(directory_.path());
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_GT(SizeOf(directory_.File(aside.front())), 0u) << "the log is kept, aside";
      ExpectWeekThree();
    }
  }
}

TEST_F(FileReplacementTest, ALogLeftByAKilledProgramBesideItsOwnFileIsKept) {
  testing::MakeForecastFile(path_, Week(1));
  ASSERT_EQ(testing::LeaveALoadsLog(path_, Week(2)), "");
  std::unique_ptr<StorageFile> file;
  ASSERT_EQ(resident_->Open(path_, OpenMode::kReadOnlyUse, file).status, kStatusSuccess);
  EXPECT_EQ(WeekSeen(*file), 2) << "the committed load is the file's";
  EXPECT_TRUE(SetAside(directory_.path()).empty());
}

TEST_F(FileReplacementTest, AFileWithTwoNamesIsRefusedAndASymbolicLinkIsFollowed) {
  testing::MakeForecastFile(path_, Week(1));
  const std::string other = directory_.File("other name");
  ASSERT_EQ(::link(path_.c_str(), other.c_str()), 0);
  for (const std::string& name : {path_, other}) {
    for (const OpenMode mode : {OpenMode::kReadOnlyUse, OpenMode::kMaintenance}) {
      std::unique_ptr<StorageFile> file;
      EXPECT_EQ(utility_->Open(name, mode, file).status, kStatusFileHasLinks) << name;
    }
  }
  // A link made while the file is open: its next call is refused.
  ASSERT_EQ(::unlink(other.c_str()), 0);
  std::unique_ptr<StorageFile> reader;
  ASSERT_EQ(resident_->Open(path_, OpenMode::kReadOnlyUse, reader).status, kStatusSuccess);
  ASSERT_EQ(::link(path_.c_str(), other.c_str()), 0);
  Status status = kStatusSuccess;
  EXPECT_EQ(WeekSeen(*reader, &status), -1);
  EXPECT_EQ(status, kStatusFileHasLinks);
  ASSERT_EQ(::unlink(other.c_str()), 0);
  EXPECT_EQ(WeekSeen(*reader), 1);

  const std::string link = directory_.File("link");
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  ASSERT_EQ(resident_->Open(link, OpenMode::kReadOnlyUse, reader).status, kStatusSuccess);
  Load(link, Week(2));
  EXPECT_EQ(WeekSeen(*reader), 2);
}

// However a reader calls, a load gives its log back: the reader's snapshot lives no longer
// than a moment.
TEST_F(FileReplacementTest, AReaderCallingWithoutPauseCannotHoldTheLog) {
  testing::MakeForecastFile(path_, Week(1));
  std::atomic<bool> stop = false;
  std::atomic<int> searches = 0;
  std::thread reader([&] {
    std::unique_ptr<StorageFile> file;
    ASSERT_EQ(resident_->Open(path_, OpenMode::kReadOnlyUse, file).status, kStatusSuccess);
    while (!stop) {
      EXPECT_GT(WeekSeen(*file), 0);
      ++searches;
    }
  });
  while (searches == 0) {
    std::this_thread::yield();
  }
  for (int week = 2; week <= 6; ++week) {
    Load(path_, Week(week));
    EXPECT_EQ(SizeOf(path_ + "-wal"), 0u) << "week " << week;
  }
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace recordmanager
