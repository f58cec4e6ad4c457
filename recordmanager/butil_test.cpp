#include "recordmanager/butil.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "recordmanager/sqlite_engine.h"
#include "recordmanager/testing/test_daemon.h"

namespace recordmanager {
namespace {

using testing::MakeRecord;

std::string Line(std::string_view key, char fill = '.') {
  const Record record = MakeRecord(key, fill);
  return std::string(record.begin(), record.end());
}

class ButilTest : public ::testing::Test {
 protected:
  int Run(std::vector<std::string> arguments) {
    out_.str("");
    err_.str("");
    return RunButil(arguments, *engine_, out_, err_, false);
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(directory_.File(name), std::ios::binary) << text;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(directory_.File(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string File(const std::string& name) { return directory_.File(name); }

  std::unique_ptr<StorageEngine> engine_ = MakeSqliteEngine();
  testing::TemporaryDirectory directory_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(ButilTest, CreateLoadSaveStat) {
  ASSERT_EQ(Run({"-create", File("data")}), 0) << err_.str();
  // LF and CRLF ends, the last line without one, records in any order.
  Write("in.txt",
        Line("MSFT  260109") + "\r\n" + Line("AAPL  260109") + "\n" + Line("AAPL  260102"));
  ASSERT_EQ(Run({"-load", File("in.txt"), File("data")}), 0) << err_.str();
  EXPECT_EQ(Run({"-save", File("data"), File("out.txt")}), 0) << err_.str();
  EXPECT_EQ(Read("out.txt"), Line("AAPL  260102") + "\n" + Line("AAPL  260109") + "\n" +
                                 Line("MSFT  260109") + "\n");
  EXPECT_EQ(Run({"-stat", File("data")}), 0);
  EXPECT_EQ(out_.str(), "File: " + File("data") +
                            "\nFormat version: 1\nRecord length: 96\n"
                            "Key 0: offset 0, length 12, duplicates not allowed\nRecords: 3\n");
  EXPECT_EQ(Run({"--help"}), 0);
  EXPECT_NE(out_.str().find("-load TEXTFILE DATAFILE"), std::string::npos);
}

TEST_F(ButilTest, BadInputIsRefusedAndChangesNothing) {
  ASSERT_EQ(Run({"-create", File("data")}), 0);
  Write("first.txt", Line("AAPL  260109") + "\n");
  ASSERT_EQ(Run({"-load", File("first.txt"), File("data")}), 0);
  Write("short.txt", Line("IBM   260109") + "\n" + Line("IBM   260102").substr(1) + "\n");
  Write("long.txt", Line("IBM   260109") + "x\n");
  Write("empty-line.txt", Line("IBM   260109") + "\n\n" + Line("IBM   260102") + "\n");
  Write("dup-text.txt", Line("IBM   260109") + "\n" + Line("IBM   260102") + "\n" +
                            Line("IBM   260109", '+') + "\n");
  Write("dup-file.txt", Line("IBM   260109") + "\n" + Line("AAPL  260109") + "\n");
  Write("not-a-file", "x");
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    std::string message;
  };
  const Case cases[] = {
      {{"-load", File("short.txt"), File("data")}, 1, "line 2: record is 95 characters, not 96"},
      {{"-load", File("long.txt"), File("data")}, 1, "line 1: record is 97 characters, not 96"},
      {{"-load", File("empty-line.txt"), File("data")}, 1, "line 2: record is 0 characters"},
      {{"-load", File("dup-text.txt"), File("data")},
       1,
       "line 3: duplicate key \"IBM   260109\" (also on line 1)"},
      {{"-load", File("dup-file.txt"), File("data")},
       1,
       "line 2: duplicate key \"AAPL  260109\" already in " + File("data")},
      {{"-load", File("missing.txt"), File("data")}, 1, "cannot read " + File("missing.txt")},
      {{"-load", File("first.txt"), File("missing")}, 1, "file not found (status 12)"},
      {{"-load", File("first.txt"), File("not-a-file")}, 1, "not a forecast file (status 30)"},
      {{"-create", File("data")}, 1, "file already exists (status 35)"},
      {{"-save", File("missing"), File("out.txt")}, 1, "file not found"},
      {{"-stat", File("not-a-file")}, 1, "not a forecast file"},
      {{"-load", File("first.txt")}, 2, "bad command line"},
      {{"-frobnicate"}, 2, "bad command line"},
      {{}, 2, "Usage: Butil"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.arguments), c.exitCode) << c.message;
    EXPECT_NE(err_.str().find(c.message), std::string::npos) << err_.str();
    ASSERT_EQ(Run({"-save", File("data"), File("after.txt")}), 0);
    EXPECT_EQ(Read("after.txt"), Line("AAPL  260109") + "\n") << c.message;
  }
  EXPECT_EQ(Read("not-a-file"), "x");
}

// The record count and integrity of a forecast file, read with SQLite directly.
void ExpectIntact(const std::string& path, std::int64_t records) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "ok");
  sqlite3_finalize(statement);
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "SELECT count(*) FROM forecast_records", -1, &statement, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(statement, 0), records);
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

TEST_F(ButilTest, LoadKilledMidwayLeavesTheFileAsItWas) {
  const std::string path = File("data");
  testing::MakeForecastFile(path, {MakeRecord("AAPL  260109")});
  std::vector<Record> records;
  for (int i = 0; i < 200000; ++i) {
    char key[16];
    std::snprintf(key, sizeof(key), "S%05d260109", i);
    records.push_back(MakeRecord(key));
  }
  int midway[2];
  ASSERT_EQ(::pipe(midway), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto engine = MakeSqliteEngine();
    std::unique_ptr<StorageFile> file;
    std::size_t failed = 0;
    if (engine->Open(path, OpenMode::kMaintenance, file) == kStatusSuccess) {
      file->InsertAll(records, failed, [&](std::size_t done) {
        if (done < records.size()) {
          // Half-way through the transaction: tell the test, then wait to be killed.
          [[maybe_unused]] const ssize_t n = ::write(midway[1], "m", 1);
          ::pause();
        }
      });
    }
    ::_exit(1);
  }
  ::close(midway[1]);
  char byte = 0;
  ASSERT_EQ(::read(midway[0], &byte, 1), 1);
  ::close(midway[0]);
  // A reader during the load sees the file as it was before.
  {
    std::unique_ptr<StorageFile> file;
    ASSERT_EQ(engine_->Open(path, OpenMode::kReadOnlyUse, file), kStatusSuccess);
    std::uint64_t count = 0;
    ASSERT_EQ(file->Count(count), kStatusSuccess);
    EXPECT_EQ(count, 1u);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  ExpectIntact(path, 1);
  // The file takes the next load normally.
  Write("in.txt", Line("IBM   260109") + "\n");
  EXPECT_EQ(Run({"-load", File("in.txt"), path}), 0) << err_.str();
  ExpectIntact(path, 2);
}

}  // namespace
}  // namespace recordmanager
