// The SQLite engine when the file system fails: a Butil load and a session's lookups with one
// read, write, sync or truncation failing at every place in turn, and what a failed load leaves
// on disk beside a connection that holds the file open: nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "recordmanager/butil/butil.h"
#include "recordmanager/contract/protocol.h"
#include "recordmanager/contract/status.h"
#include "recordmanager/daemon/session.h"
#include "recordmanager/engine/sqlite/sqlite_engine.h"
#include "recordmanager/testing/fault_vfs.h"
#include "recordmanager/testing/test_daemon.h"

namespace recordmanager {
namespace {

using testing::Fault;
using testing::FaultVfs;
using testing::MakeRecord;

// What lies beside the data file `path` whose name begins with its own (a log, a lock, a new
// file).
std::vector<std::string> Beside(const std::string& path) {
  const std::filesystem::path data(path);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(data.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name != data.filename().string() && name.starts_with(data.filename().string())) {
      names.push_back(name);
    }
  }
  return names;
}

// Every record of the file at `path`, in key order, read through a fresh engine over the fault
// VFS with no fault armed (so that closing the file does not wait for the disk).
std::vector<Record> Contents(const std::string& path) {
  FaultVfs::Disarm();
  auto engine = MakeSqliteEngine(FaultVfs::Name());
  std::unique_ptr<StorageFile> file;
  std::vector<Record> records;
  const Status open = engine->Open(path, OpenMode::kReadOnlyUse, file).status;
  EXPECT_EQ(open, kStatusSuccess) << path;
  if (open != kStatusSuccess) {
    return records;
  }
  EXPECT_EQ(file->Scan([&](const Record& record) {
    records.push_back(record);
    return true;
  }),
            kStatusSuccess);
  return records;
}

// A record as a line of a load's text, its numeric fields zeros.
std::string Line(const Record& record) {
  std::string line(record.begin(), record.end());
  line.replace(12, 30 - 12, 30 - 12, '0');
  line.replace(42, 57 - 42, 57 - 42, '0');
  line.replace(72, 96 - 72, 96 - 72, '0');
  return line + "\n";
}
Record Loaded(const Record& record) {
  const std::string line = Line(record);
  Record loaded{};
  std::copy_n(line.begin(), kRecordLength, loaded.begin());
  return loaded;
}

std::string Text(const std::vector<Record>& records) {
  std::string text;
  for (const Record& record : records) {
    text += Line(record);
  }
  return text;
}

struct ButilRun {
  int exit = -1;
  std::string out;
  std::string err;
};

ButilRun RunLoad(StorageEngine& engine, const std::string& textFile, const std::string& dataFile) {
  std::ostringstream out;
  std::ostringstream err;
  ButilRun run;
  run.exit = RunButil(std::vector<std::string>{"-load", textFile, dataFile},
                      {.engine = engine, .out = out, .err = err});
  run.out = out.str();
  run.err = err.str();
  return run;
}

// A file of 200 records, and a load of 200 more among them, small enough for a load to take
// about a hundred file operations.
struct LoadFixture {
  testing::TemporaryDirectory directory;
  const std::string original = directory.File("original");
  const std::string path = directory.File("data");
  const std::string textFile = directory.File("in.txt");
  std::vector<Record> before;
  std::vector<Record> after;

  LoadFixture() {
    std::vector<Record> added;
    char key[16];
    for (int i = 0; i < 400; ++i) {
      std::snprintf(key, sizeof(key), "S%05d260109", i);
      (i % 2 == 0 ? before : added)
          .push_back(Loaded(MakeRecord(key, static_cast<char>('a' + i % 26))));
    }
    testing::MakeForecastFile(original, before);
    std::ofstream(textFile, std::ios::binary) << Text(added);
    after = before;
    after.insert(after.end(), added.begin(), added.end());
    std::sort(after.begin(), after.end());
  }

  // The data file as it was before any load, with nothing beside it.
  void Reset() const {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::filesystem::remove(path + suffix);
    }
    std::filesystem::copy_file(original, path);
  }
};

// A load with one file operation failing, at every place from the first to the last, and with
// each fault: the load either fails, says why and changes nothing, or (a fault after the commit
// that did no harm) succeeds; either way the file is whole, and the next load takes it. Beside
// a connection that holds the file open, as the daemon does, a failed load leaves nothing beside
// the file.
TEST(SqliteFaultsTest, ALoadWithAFailingFileOperationChangesAllOrNothing) {
  LoadFixture f;
  auto engine = MakeSqliteEngine(FaultVfs::Name());
  const std::string cannot = "Butil: cannot ";
  for (const bool reader : {false, true}) {
    // The file as each run finds it, with the reader's connection open if there is one.
    std::unique_ptr<StorageFile> held;
    const auto reset = [&] {
      held.reset();
      f.Reset();
      if (reader) {
        ASSERT_EQ(engine->Open(f.path, OpenMode::kReadOnlyUse, held).status, kStatusSuccess);
        Record record{};
        ASSERT_EQ(held->GetLessThanOrEqual(Key{0xff, 0xff}, record), kStatusSuccess);
        // As the daemon's session does once no call has come for a moment.
        held->Idle();
      }
    };
    // A clean run, to count the operations.
    reset();
    FaultVfs::Arm(0, Fault::kIoError);
    ASSERT_EQ(RunLoad(*engine, f.textFile, f.path).exit, 0);
    const std::uint64_t operations = FaultVfs::Operations();
    ASSERT_GT(operations, 10u);
    for (const Fault fault : {Fault::kDiskFull, Fault::kIoError}) {
      const Status expected = fault == Fault::kIoError ? kStatusIoError : kStatusDiskFull;
      const std::string failure =
          std::string(StatusText(expected)) + " (status " + std::to_string(expected) + ")\n";
      for (std::uint64_t nth = 1; nth <= operations; ++nth) {
        const std::string name = std::string(reader ? "beside a reader, " : "") +
                                 (fault == Fault::kIoError ? "I/O error" : "disk full") +
                                 " at operation " + std::to_string(nth);
        reset();
        FaultVfs::Arm(nth, fault);
        const ButilRun run = RunLoad(*engine, f.textFile, f.path);
        FaultVfs::Disarm();
        ASSERT_TRUE(FaultVfs::Fired()) << name;
        if (run.exit == 0) {
          EXPECT_EQ(run.out, "Loaded 200 records into " + f.path + "\n") << name;
          EXPECT_EQ(Contents(f.path), f.after) << name;
        } else {
          EXPECT_EQ(run.exit, 1) << name;
          EXPECT_TRUE(run.err == cannot + "open " + f.path + ": " + failure ||
                      run.err == cannot + "load " + f.path + ": " + failure)
              << name << ": " << run.err;
          EXPECT_EQ(Contents(f.path), f.before) << name;
          EXPECT_EQ(Beside(f.path), std::vector<std::string>{}) << name << ": left by the load";
        }
        // The next load takes the file, and reclaims whatever this one left (through the
        // VFS, failing nothing, for its syncs' sake).
        FaultVfs::Arm(0, fault);
        const ButilRun next = RunLoad(*engine, f.textFile, f.path);
        if (run.exit == 0) {
          EXPECT_EQ(next.exit, 1) << name << ": the keys are in the file now";
        } else {
          EXPECT_EQ(next.exit, 0) << name << ": " << next.err;
          EXPECT_EQ(Contents(f.path), f.after) << name;
        }
        EXPECT_EQ(Beside(f.path), std::vector<std::string>{}) << name;
        if (::testing::Test::HasFailure()) {
          return;
        }
      }
    }
  }
}

// A load of more records than its page cache holds, so that it writes to the log long before
// it finds a key already in the file: "~LAST 260109", the greatest, so the last to go in (line
// 80001). The name of its text.
std::string WriteLateDuplicate(const testing::TemporaryDirectory& directory) {
  std::vector<Record> added;
  for (std::size_t i = 0; i < 80000; ++i) {
    added.push_back(MakeRecord(testing::ScatteredSymbol(i) + "260109"));
  }
  added.push_back(MakeRecord("~LAST 260109"));
  std::string textFile = directory.File("in.txt");
  std::ofstream(textFile, std::ios::binary) << Text(added);
  return textFile;
}

// A large load that fails late, on a key the file holds, while the daemon has the file open:
// the new file it had filled goes at once, and the daemon reads the file as it was.
TEST(SqliteFaultsTest, ALoadThatFailsBesideTheDaemonLeavesNothing) {
  testing::TestDaemon daemon;
  testing::TemporaryDirectory directory;
  const std::string path = directory.File("data");
  const std::vector<Record> before = {Loaded(MakeRecord("AAPL  260109", 'x')),
                                      Loaded(MakeRecord("~LAST 260109", 'z'))};
  testing::MakeForecastFile(path, before);
  testing::Caller caller;
  ASSERT_EQ(caller.Open(path), kStatusSuccess);
  ASSERT_EQ(caller.Find("~LAST 999999"), kStatusSuccess);
  const std::string textFile = WriteLateDuplicate(directory);
  auto engine = MakeSqliteEngine();
  const ButilRun run = RunLoad(*engine, textFile, path);
  EXPECT_EQ(run.exit, 1);
  EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1),
            "Butil: " + textFile + " line 80001: duplicate key \"~LAST 260109\" already in " +
                path + "\n");
  EXPECT_EQ(Beside(path), std::vector<std::string>{});
  EXPECT_EQ(caller.Find("~LAST 999999"), kStatusSuccess);
  EXPECT_EQ(caller.record, before[1]);
  EXPECT_EQ(Contents(path), before);
  EXPECT_EQ(caller.Close(), kStatusSuccess);
}

// A session of the daemon over the engine, called as a program calls it.
struct LookupSession {
  explicit LookupSession(StorageEngine& engine) : session(engine) {}

  Status Call(std::int16_t operation, std::string_view key, Record* found = nullptr) {
    CallView call;
    call.operation = operation;
    call.dataLength = kRecordLength;
    call.dataCapacity = kRecordLength;
    call.keyCapacity = static_cast<std::uint16_t>(key.size());
    call.position = position;
    call.key = std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    ReplyView reply;
    session.Handle(call, reply);
    position = reply.position;
    if (found != nullptr && reply.status == kStatusSuccess) {
      EXPECT_EQ(reply.data.size(), kRecordLength);
      std::copy_n(reply.data.begin(), std::min(reply.data.size(), kRecordLength), found->begin());
    }
    return reply.status;
  }
  Status Open(const std::string& path) {
    return Call(kOperationOpen, std::string_view(path.c_str(), path.size() + 1));
  }
  Status Find(std::string_view key, Record& found) {
    return Call(kOperationGetLessThanOrEqual, key, &found);
  }
  Status Close() { return Call(kOperationClose, ""); }

  Session session;
  PositionBlock position{};
};

// The answer that a search of `key` must give over `records`: the record, or none.
const Record* Expected(const std::map<std::string, Record>& records, const std::string& key) {
  auto at = records.upper_bound(key);
  return at == records.begin() ? nullptr : &std::prev(at)->second;
}

// A session's searches, and a count and a scan, with one file operation failing at every place
// in turn, while another program adds records to the file between two searches: every call
// either gives the right answer or fails with the fault's status, never a wrong record, and the
// session goes on working.
TEST(SqliteFaultsTest, LookupsWithAFailingFileOperationAnswerRightOrFail) {
  testing::TemporaryDirectory directory;
  const std::string original = directory.File("original");
  const std::string path = directory.File("data");
  std::map<std::string, Record> first;
  std::vector<Record> added;
  char key[16];
  for (int i = 0; i < 400; ++i) {
    std::snprintf(key, sizeof(key), "S%05d260109", i);
    const Record record = MakeRecord(key, static_cast<char>('a' + i % 26));
    if (i % 2 == 0) {
      first[key] = record;
    } else if (i < 100) {
      added.push_back(record);
    }
  }
  std::vector<Record> firstRecords;
  for (const auto& [k, record] : first) {
    firstRecords.push_back(record);
  }
  testing::MakeForecastFile(original, firstRecords);
  std::map<std::string, Record> second = first;
  for (const Record& record : added) {
    second[std::string(record.begin(), record.begin() + kKeyLength)] = record;
  }
  const std::vector<std::string> searches = {"S00100260109", "S00101260109", "A     999999",
                                             "Z     999999", "S00011260109", "S00399999999"};
  auto engine = MakeSqliteEngine(FaultVfs::Name());
  auto writer = MakeSqliteEngine();

  // One run with the `nth` operation failing (0: none); the operations it made.
  const auto run = [&](std::uint64_t nth, Fault fault) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(path + suffix);
    }
    std::filesystem::copy_file(original, path);
    const Status failure = fault == Fault::kIoError ? kStatusIoError : kStatusDiskFull;
    const std::string name = std::string(fault == Fault::kIoError ? "I/O error" : "disk full") +
                             " at operation " + std::to_string(nth);
    LookupSession session(*engine);
    FaultVfs::Arm(nth, fault);
    const Status opened = session.Open(path);
    EXPECT_TRUE(opened == kStatusSuccess || opened == failure) << name << ": " << opened;
    const std::map<std::string, Record>* records = &first;
    // Checks one search's answer.
    const auto search = [&](const std::string& searched) {
      Record found{};
      const Status status = session.Find(searched, found);
      const Record* expected = Expected(*records, searched);
      if (status == kStatusSuccess) {
        EXPECT_TRUE(expected != nullptr && found == *expected) << name << ": " << searched;
      } else if (status == kStatusKeyNotFound) {
        EXPECT_TRUE(expected == nullptr) << name << ": " << searched << " has a record";
      } else if (status == kStatusFileNotOpen) {
        EXPECT_NE(opened, kStatusSuccess) << name << ": " << searched;
      } else {
        EXPECT_EQ(status, failure) << name << ": " << searched;
      }
    };
    for (std::size_t i = 0; i < 4; ++i) {
      search(searches[i]);
    }
    // Another program's load, committed between two searches of one snapshot.
    {
      std::unique_ptr<StorageFile> file;
      std::size_t failed = 0;
      EXPECT_EQ(writer->Open(path, OpenMode::kMaintenance, file).status, kStatusSuccess);
      EXPECT_EQ(file->InsertAll(testing::PointersTo(added), failed, {}).status, kStatusSuccess);
      records = &second;
    }
    for (const std::string& searched : searches) {
      search(searched);
    }
    session.session.Idle();
    search(searches[4]);
    // A count and a scan, as Butil -stat and -save make them.
    std::unique_ptr<StorageFile> file;
    const Status reopened = engine->Open(path, OpenMode::kReadOnlyUse, file).status;
    if (reopened == kStatusSuccess) {
      std::uint64_t count = 0;
      const Status counted = file->Count(count);
      EXPECT_TRUE(counted == failure || (counted == kStatusSuccess && count == second.size()))
          << name << ": count " << counted << ", " << count;
      std::vector<Record> scanned;
      const Status scan = file->Scan([&](const Record& record) {
        scanned.push_back(record);
        return true;
      });
      if (scan == kStatusSuccess) {
        EXPECT_EQ(scanned.size(), second.size()) << name;
        EXPECT_TRUE(std::equal(scanned.begin(), scanned.end(), second.begin(), second.end(),
                               [](const Record& a, const auto& b) { return a == b.second; }))
            << name;
      } else {
        EXPECT_EQ(scan, failure) << name;
        // What a scan gives before it fails is in order and right as far as it goes.
        EXPECT_TRUE(std::equal(scanned.begin(), scanned.end(), second.begin(),
                               [](const Record& a, const auto& b) { return a == b.second; }))
            << name;
      }
    } else {
      EXPECT_EQ(reopened, failure) << name;
    }
    file.reset();
    const std::uint64_t operations = FaultVfs::Operations();
    // With nothing failing any more, the session answers as always.
    FaultVfs::Disarm();
    if (opened != kStatusSuccess) {
      EXPECT_EQ(session.Open(path), kStatusSuccess) << name;
    }
    Record found{};
    EXPECT_EQ(session.Find(searches[4], found), kStatusSuccess) << name;
    EXPECT_EQ(found, second.at(searches[4])) << name;
    EXPECT_EQ(session.Close(), kStatusSuccess) << name;
    return operations;
  };

  const std::uint64_t operations = run(0, Fault::kIoError);
  ASSERT_GT(operations, 10u);
  for (const Fault fault : {Fault::kIoError, Fault::kDiskFull}) {
    for (std::uint64_t nth = 1; nth <= operations; ++nth) {
      run(nth, fault);
      ASSERT_TRUE(FaultVfs::Fired()) << nth;
      if (::testing::Test::HasFailure()) {
        return;
      }
    }
  }
}

}  // namespace
}  // namespace recordmanager
