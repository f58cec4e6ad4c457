/*
 * Checks Butil's commands by calling RunButil inside the test process, with string streams in
 * place of standard output and standard error. A test typically writes a text, loads it into a
 * forecast file, then saves that file back to a text and compares every byte, so a refused load
 * must show both its message and an unchanged file. ParseRecordLines is also tested alone, on
 * texts held in memory. The killed load is the exception: it forks a child that drives the storage
 * engine directly, then reads the file back through the engine and through SQLite.
 */
#include "recordmanager/butil.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recordmanager/sqlite_engine.h"
#include "recordmanager/testing/test_daemon.h"

namespace recordmanager {
namespace {

using testing::MakeRecord;

// The record's characters without a line end, so that each test adds the end it wants. A record is
// 96 characters, so a line ended by LF takes 97 bytes, which the cuts at multiples of 97 below
// depend on. Two calls with one key and different fills give records that clash by key yet can be
// told apart.
std::string Line(std::string_view key, char fill = '.') {
  const Record record = MakeRecord(key, fill);
  return std::string(record.begin(), record.end());
}

// GoogleTest builds a new fixture for each test, so names such as "data" can be used again without
// one test meeting another's files. Within a test, the engine and the directory are shared by all
// its runs.
class ButilTest : public ::testing::Test {
 protected:
  // Both streams are emptied first, so out_ and err_ hold the last run's output alone. Check a
  // run's messages before starting the next one. `showProgress` stands in for the terminal check
  // that the program's main makes.
  int Run(std::vector<std::string> arguments, bool showProgress = false) {
    out_.str("");
    err_.str("");
    return RunButil(arguments, *engine_, out_, err_, showProgress);
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(directory_.File(name), std::ios::binary) << text;
  }
  // Binary, so that a CR would show in a comparison. A file that cannot be opened reads as an
  // empty string, so assert that the save succeeded before comparing with "".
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
  // Key order and a plain LF after each record, whatever order and line ends the loaded text had:
  // the last line in becomes the first line out, and gains the end it lacked.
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
  // Each text but long.txt starts with a good record, so a load that kept what came before the bad
  // line would show up in after.txt. Here the second line loses its first character, leaving 95.
  Write("short.txt", Line("IBM   260109") + "\n" + Line("IBM   260102").substr(1) + "\n");
  Write("long.txt", Line("IBM   260109") + "x\n");
  Write("empty-line.txt", Line("IBM   260109") + "\n\n" + Line("IBM   260102") + "\n");
  // The third line repeats the first line's key with another fill: the key alone decides what is a
  // duplicate, not the whole record.
  Write("dup-text.txt", Line("IBM   260109") + "\n" + Line("IBM   260102") + "\n" +
                            Line("IBM   260109", '+') + "\n");
  // The first record is new and only the second clashes with the file, so the refusal must also
  // keep the first one out.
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
    // This run empties err_, so it has to follow the message check. Saving after every case,
    // rather than once at the end, ties a change in the file to the case that made it.
    ASSERT_EQ(Run({"-save", File("data"), File("after.txt")}), 0);
    EXPECT_EQ(Read("after.txt"), Line("AAPL  260109") + "\n") << c.message;
  }
  EXPECT_EQ(Read("not-a-file"), "x");
}

// One line end is LF, CRLF, or a lone CR at the very end of the text, and at most one CR is taken
// off a line. So a record followed by "\r\r\n" counts 97 characters, while one followed by "\n\r"
// has an empty second line. An empty text has no lines at all, and is no error.
TEST(ParseRecordLinesTest, LineEndsAndLengths) {
  const std::string a = Line("AAPL  260109", 'a');
  const std::string b = Line("IBM   260109", 'b');
  const std::string m = Line("MSFT  260109", 'm');
  std::string inner = a;
  inner[50] = '\r';  // only a CR at the end of a line belongs to its end
  struct Case {
    std::string text;
    std::vector<std::string> records;  // the records found, or
    std::string error;                 // the error
  };
  const Case cases[] = {
      {"", {}, ""},
      {a, {a}, ""},
      {a + "\n", {a}, ""},
      {a + "\r\n", {a}, ""},
      {a + "\r", {a}, ""},
      {a + "\n" + b + "\r\n" + m, {a, b, m}, ""},
      {a + "\r\n" + b + "\n" + m + "\r\n", {a, b, m}, ""},
      {inner + "\n", {inner}, ""},
      {"\n", {}, "line 1: record is 0 characters, not 96"},
      {"\r\n", {}, "line 1: record is 0 characters, not 96"},
      {a + "\n\n", {}, "line 2: record is 0 characters, not 96"},
      {a + "\n\r", {}, "line 2: record is 0 characters, not 96"},
      {a + "\r\r\n", {}, "line 1: record is 97 characters, not 96"},
      {a + "\n" + b.substr(1), {}, "line 2: record is 95 characters, not 96"},
      {a + "\n" + b + "x", {}, "line 2: record is 97 characters, not 96"},
      {a + "\n" + b + "\n" + m.substr(0, 10) + "\n" + a, {}, "line 3: record is 10 characters"},
  };
  for (const Case& c : cases) {
    std::vector<const Record*> records;
    std::string error;
    const bool parsed = ParseRecordLines(c.text, records, error);
    EXPECT_EQ(parsed, c.error.empty()) << c.text;
    if (!parsed) {
      // The expected error need only begin the message, which lets a case leave out the tail, as
      // the 10-character one does.
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      continue;
    }
    std::vector<std::string> found;
    for (const Record* record : records) {
      found.emplace_back(record->begin(), record->end());
    }
    EXPECT_EQ(found, c.records) << c.text;
  }
}

// A text that is not a regular file (a pipe) is read rather than mapped; an empty file adds
// nothing.
TEST_F(ButilTest, LoadsFromAPipeAndFromAnEmptyFile) {
  ASSERT_EQ(Run({"-create", File("data")}), 0);
  const std::string pipe = File("pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // More than the first buffer a pipe's text is read into.
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    char key[16];
    std::snprintf(key, sizeof(key), "P%05d", 999 - i);
    text += Line(key, static_cast<char>('a' + i % 26)) + (i % 2 == 0 ? "\n" : "\r\n");
  }
  // Opening a FIFO for writing blocks until a reader opens it, so the text is written from a
  // second thread while Run reads.
  std::thread writer([&] { std::ofstream(pipe, std::ios::binary) << text; });
  const int loaded = Run({"-load", pipe, File("data")});
  // Joined before the assertion: a failed ASSERT leaves the test at once, and destroying a thread
  // still joinable ends the whole process.
  writer.join();
  ASSERT_EQ(loaded, 0) << err_.str();
  EXPECT_EQ(out_.str(), "Loaded 1000 records into " + File("data") + "\n");
  Write("empty.txt", "");
  ASSERT_EQ(Run({"-load", File("empty.txt"), File("data")}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "Loaded 0 records into " + File("data") + "\n");
  ASSERT_EQ(Run({"-save", File("data"), File("out.txt")}), 0);
  std::string sorted;
  for (int i = 0; i < 1000; ++i) {
    char key[16];
    std::snprintf(key, sizeof(key), "P%05d", i);
    // The text held the keys in falling order, so key i was written at step 999 - i and carries
    // that step's fill. P00000 came at step 999, and 999 % 26 is 11, which gives 'l'.
    sorted += Line(key, static_cast<char>('a' + (999 - i) % 26)) + "\n";
  }
  EXPECT_EQ(Read("out.txt"), sorted);
  // A directory is no text either: it must be refused with a message, not taken as empty.
  EXPECT_NE(Run({"-load", directory_.path(), File("data")}), 0);
  EXPECT_NE(err_.str().find("cannot read " + directory_.path()), std::string::npos) << err_.str();
}

// The keys are sorted one byte at a time: keys that differ in any one byte alone are told apart,
// high bytes sort after low ones, and of several repeated keys the first in key order is named,
// with the line that repeats it and the earlier line.
TEST_F(ButilTest, DuplicateKeysInTheTextNameBothLines) {
  ASSERT_EQ(Run({"-create", File("data")}), 0);
  const auto keyWith = [](std::size_t position, char byte) {
    std::string key(kKeyLength, 'M');
    key[position] = byte;
    return key;
  };
  // The key as the message shows it: bytes from 0x7f up become '?'. The cast matters where char is
  // signed, since '\xc3' would be negative there and pass as a low byte.
  const auto printable = [](std::string key) {
    for (char& c : key) {
      c = static_cast<unsigned char>(c) >= 0x7f ? '?' : c;
    }
    return key;
  };
  for (std::size_t position = 0; position < kKeyLength; ++position) {
    SCOPED_TRACE("key byte " + std::to_string(position));
    const std::string text = Line(keyWith(position, 'C')) + "\n" + Line(keyWith(position, 'A')) +
                             "\n" + Line(keyWith(position, '\xc3')) + "\n" +
                             Line(keyWith(position, 'B')) + "\n" + Line(keyWith(position, 'A')) +
                             "\n" + Line(keyWith(position, '\xc3')) + "\n";
    Write("dup.txt", text);
    EXPECT_EQ(Run({"-load", File("dup.txt"), File("data")}), 1);
    EXPECT_EQ(err_.str(), "Butil: " + File("dup.txt") + " line 5: duplicate key \"" +
                              keyWith(position, 'A') + "\" (also on line 2)\n");
    // Without the repeats the same keys load, in key order.
    Write("distinct.txt", text.substr(0, 4 * 97));
    const std::string data = File("distinct-" + std::to_string(position));
    ASSERT_EQ(Run({"-create", data}), 0);
    ASSERT_EQ(Run({"-load", File("distinct.txt"), data}), 0) << err_.str();
    ASSERT_EQ(Run({"-save", data, File("out.txt")}), 0);
    EXPECT_EQ(Read("out.txt"), Line(keyWith(position, 'A')) + "\n" + Line(keyWith(position, 'B')) +
                                   "\n" + Line(keyWith(position, 'C')) + "\n" +
                                   Line(keyWith(position, '\xc3')) + "\n");
    // Only high bytes repeated: named as printed.
    Write("high.txt", text.substr(2 * 97));
    EXPECT_EQ(Run({"-load", File("high.txt"), File("data")}), 1);
    EXPECT_NE(err_.str().find("line 4: duplicate key \"" + printable(keyWith(position, '\xc3')) +
                              "\" (also on line 1)"),
              std::string::npos)
        << err_.str();
  }
  // A key three times: the second names the first.
  Write("three.txt", Line("IBM   260109") + "\n" + Line("AAPL  260109") + "\n" +
                         Line("IBM   260109", '+') + "\n" + Line("IBM   260109", '-') + "\n");
  EXPECT_EQ(Run({"-load", File("three.txt"), File("data")}), 1);
  EXPECT_NE(err_.str().find("line 3: duplicate key \"IBM   260109\" (also on line 1)"),
            std::string::npos)
      << err_.str();
  // Every load into this file was refused, so it must still be empty.
  ASSERT_EQ(Run({"-save", File("data"), File("after.txt")}), 0);
  EXPECT_EQ(Read("after.txt"), "");
}

// A key the file already holds is put down to its line in the text, wherever its record falls
// among those added and whatever the text's order.
TEST_F(ButilTest, KeysAlreadyInTheFileNameTheirLine) {
  // 100 records, in the text in an order unlike key order.
  std::vector<std::string> keys;
  std::string text;
  for (int i = 0; i < 100; ++i) {
    char key[16];
    std::snprintf(key, sizeof(key), "K%05d260109", (i * 37) % 100);
    keys.emplace_back(key);
    text += Line(key) + "\n";
  }
  Write("in.txt", text);
  for (const int line : {1, 2, 33, 57, 64, 99, 100}) {
    const std::string key = keys[static_cast<std::size_t>(line - 1)];
    const std::string data = File("data-" + std::to_string(line));
    // A new file for each line, holding just that line's key. The '#' fill marks the old record,
    // so the comparison after the load also shows that it was not overwritten.
    testing::MakeForecastFile(data, {MakeRecord(key, '#')});
    EXPECT_EQ(Run({"-load", File("in.txt"), data}), 1);
    EXPECT_EQ(err_.str(), "Butil: " + File("in.txt") + " line " + std::to_string(line) +
                              ": duplicate key \"" + key + "\" already in " + data + "\n");
    ASSERT_EQ(Run({"-save", data, File("after.txt")}), 0);
    EXPECT_EQ(Read("after.txt"), Line(key, '#') + "\n");
  }
}

// On a terminal a large load shows how far it is; the line ends once the load is done.
TEST_F(ButilTest, LargeLoadShowsItsProgress) {
  ASSERT_EQ(Run({"-create", File("data")}), 0);
  std::string text;
  for (std::size_t i = 0; i < 100000; ++i) {
    text += Line(testing::ScatteredSymbol(i) + "260109") + "\n";
  }
  Write("in.txt", text);
  ASSERT_EQ(Run({"-load", File("in.txt"), File("data")}, true), 0);
  const std::string loading = "\rLoading " + File("data") + ": ";
  EXPECT_EQ(err_.str(),
            loading + "65536 of 100000 records" + loading + "100000 of 100000 records\n");
  // Below 100,000 records, nothing.
  Write("small.txt", text.substr(0, 97 * 99999));
  ASSERT_EQ(Run({"-create", File("small")}), 0);
  ASSERT_EQ(Run({"-load", File("small.txt"), File("small")}, true), 0);
  EXPECT_EQ(err_.str(), "");
}

// The record count and integrity of a forecast file, read with SQLite directly.
void ExpectIntact(const std::string& path, std::int64_t records) {
  sqlite3* db = nullptr;
  // Opened for writing because SQLite may have to undo what a killed process left behind, which a
  // read-only connection cannot always do. Without the create flag, a missing file is an error
  // rather than a new empty database.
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
    // The child opens its own engine and file, as an SQLite connection must not be carried across
    // a fork. It leaves through _exit, so that it never runs the rest of the test or the parent's
    // cleanup.
    auto engine = MakeSqliteEngine();
    std::unique_ptr<StorageFile> file;
    std::size_t failed = 0;
    if (engine->Open(path, OpenMode::kMaintenance, file) == kStatusSuccess) {
      file->InsertAll(testing::PointersTo(records), failed, [&](std::size_t done) {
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
  // Waits until the child is inside the transaction. With the parent's own write end closed, a
  // child that ends early makes this read return 0, and the test fails instead of hanging.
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
  // Ended by the signal, not by its own _exit(1), so the load was indeed cut off while its
  // transaction was open.
  ASSERT_TRUE(WIFSIGNALED(status));
  ExpectIntact(path, 1);
  // The file takes the next load normally.
  Write("in.txt", Line("IBM   260109") + "\n");
  EXPECT_EQ(Run({"-load", File("in.txt"), path}), 0) << err_.str();
  // The old record and the new one: nothing of the killed load came back, and no lock of its kept
  // the next load out.
  ExpectIntact(path, 2);
}

}  // namespace
}  // namespace recordmanager
