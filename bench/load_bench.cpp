// Butil -load as a whole program on a text of forecast records in random key order, beside three
// raw SQLite insert loops in this process, each one transaction with SQLite's defaults: on files
// of the same schema, the records in the text's order (the naive loop) and the same records
// sorted in memory first (the sorted loop); and the sorted records into one table of the key and
// the record alone (one tree, the least a keyed file can be). Each is run a few times,
// interleaved, and the medians are compared; Butil's peak resident memory (from wait4) is set
// against the text's size.
//
// Usage: load_bench [records]   (default 200000)
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/anchors.h"
#include "bench/load_text.h"
#include "dossupport/fd_io.h"
#include "recordmanager/engine/record_checksum.h"
#include "recordmanager/engine/sqlite/format.h"
#include "recordmanager/engine/sqlite/sqlite_engine.h"
#include "recordmanager/testing/test_daemon.h"

namespace {

namespace rm = recordmanager;
using rm::Record;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDefaultRecords = 200000;
constexpr int kRuns = 7;
constexpr double kMB = 1e6;  // sizes in MB of 10^6 bytes

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what);
}

// A fresh forecast file made by the engine, as Butil -create makes it.
void FreshFile(rm::StorageEngine& engine, const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::remove((path + suffix).c_str());
  }
  if (engine.Create(path) != rm::kStatusSuccess) {
    Fail("cannot create " + path);
  }
}

void ExpectCount(rm::StorageEngine& engine, const std::string& path, std::size_t expected) {
  std::unique_ptr<rm::StorageFile> file;
  std::uint64_t count = 0;
  if (engine.Open(path, rm::OpenMode::kReadOnlyUse, file).status != rm::kStatusSuccess ||
      file->Count(count) != rm::kStatusSuccess || count != expected) {
    Fail(path + " holds " + std::to_string(count) + " records, not " + std::to_string(expected));
  }
}

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct ProgramRun {
  double ms = 0;
  long maxRssKiB = 0;
  int status = 0;  // as wait4 gives it
};

bool WriteAll(int fd, const void* data, std::size_t size) {
  return dossupport::WriteAll(fd, std::string_view(static_cast<const char*>(data), size)).ok();
}

bool ReadAll(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, bytes, size);
    if (n <= 0) {
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Runs Butil -load for the measurements from a small process forked at the start, before this
// one holds any records. A child's ru_maxrss also counts the memory it had before its exec,
// which a fork shares with the parent, so a Butil forked from this process would be charged
// with the records held here; forked from the launcher, it is charged with the launcher's few
// MB at most.
class Launcher {
 public:
  Launcher() {
    int requests[2];
    int replies[2];
    if (::pipe2(requests, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) {
      Fail("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) {
      Fail("fork failed");
    }
    if (pid_ == 0) {
      ::close(requests[1]);
      ::close(replies[0]);
      Serve(requests[0], replies[1]);
      ::_exit(0);
    }
    ::close(requests[0]);
    ::close(replies[1]);
    requests_ = requests[1];
    replies_ = replies[0];
  }
  ~Launcher() {
    ::close(requests_);
    ::close(replies_);
    ::waitpid(pid_, nullptr, 0);
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Butil -load TEXT DATA; its standard output goes to /dev/null and its standard error to
  // `errors`, shown if it fails.
  ProgramRun Load(const std::string& text, const std::string& data, const std::string& errors) {
    const std::string request = text + '\0' + data + '\0' + errors;
    const auto length = static_cast<std::uint32_t>(request.size());
    ProgramRun run;
    if (!WriteAll(requests_, &length, sizeof length) ||
        !WriteAll(requests_, request.data(), request.size()) ||
        !ReadAll(replies_, &run, sizeof run)) {
      Fail("the launcher is gone");
    }
    if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
      std::ifstream in(errors);
      const std::string message(std::istreambuf_iterator<char>(in), {});
      Fail("Butil -load failed: " + message);
    }
    return run;
  }

 private:
  static void Serve(int requests, int replies) {
    std::uint32_t length = 0;
    while (ReadAll(requests, &length, sizeof length)) {
      std::string request(length, '\0');
      if (!ReadAll(requests, request.data(), length)) {
        return;
      }
      const std::string text = request.substr(0, request.find('\0'));
      request.erase(0, text.size() + 1);
      const std::string data = request.substr(0, request.find('\0'));
      const std::string errors = request.substr(data.size() + 1);
      const ProgramRun run = Run(text, data, errors);
      if (!WriteAll(replies, &run, sizeof run)) {
        return;
      }
    }
  }

  // Times Butil from fork to wait4.
  static ProgramRun Run(const std::string& text, const std::string& data,
                        const std::string& errors) {
    const Clock::time_point start = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
      const int out = ::open("/dev/null", O_WRONLY);
      const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
        ::_exit(127);
      }
      ::execl(BUTIL_PATH, "Butil", "-load", text.c_str(), data.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ProgramRun run;
    rusage usage{};
    if (child < 0 || ::wait4(child, &run.status, 0, &usage) != child) {
      run.status = 127 << 8;
      return run;
    }
    run.ms = MillisecondsSince(start);
    run.maxRssKiB = usage.ru_maxrss;
    return run;
  }

  pid_t pid_ = -1;
  int requests_ = -1;
  int replies_ = -1;
};

void Check(sqlite3* db, int rc, int expected, const char* what) {
  if (rc != expected) {
    Fail(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// What a plain program does: open the file with SQLite's defaults, one transaction, one prepared
// INSERT stepped for every record in the order given (with the checksum each row keeps) and one for
// its key in the key index, commit, close.
double InsertLoop(const std::string& path, const std::vector<Record>& records) {
  const Clock::time_point start = Clock::now();
  sqlite3* db = nullptr;
  Check(db, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK, "open");
  Check(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  Check(db,
        sqlite3_prepare_v2(db, rm::sqlite::format::InsertRecordsSql(1, true).c_str(), -1, &insert,
                           nullptr),
        SQLITE_OK, "prepare");
  sqlite3_stmt* index = nullptr;
  Check(db,
        sqlite3_prepare_v2(db, rm::sqlite::format::InsertKeysSql(1).c_str(), -1, &index, nullptr),
        SQLITE_OK, "prepare");
  namespace format = rm::sqlite::format;
  for (const Record& record : records) {
    // Parameters count from 1, columns from 0.
    sqlite3_bind_blob(insert, 1 + format::kKeyColumn, record.data(),
                      static_cast<int>(rm::kKeyLength), SQLITE_STATIC);
    sqlite3_bind_blob(insert, 1 + format::kRecordColumn, record.data(),
                      static_cast<int>(record.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 1 + format::kChecksumColumn, rm::RecordChecksum(record));
    Check(db, sqlite3_step(insert), SQLITE_DONE, "insert");
    sqlite3_reset(insert);
    sqlite3_bind_blob(index, 1, record.data(), static_cast<int>(rm::kKeyLength), SQLITE_STATIC);
    Check(db, sqlite3_step(index), SQLITE_DONE, "insert key");
    sqlite3_reset(index);
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(index);
  Check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK, "COMMIT");
  Check(db, sqlite3_close(db), SQLITE_OK, "close");
  return MillisecondsSince(start);
}

// The sorted records into a fresh file of one table, keyed by the record's key, without row ids:
// one B-tree holding the key and the record, one transaction with SQLite's defaults.
double OneTreeLoop(const std::string& path, const std::vector<Record>& records) {
  std::remove(path.c_str());
  const Clock::time_point start = Clock::now();
  sqlite3* db = nullptr;
  Check(db, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        SQLITE_OK, "open");
  Check(db,
        sqlite3_exec(db,
                     "CREATE TABLE records(record_key BLOB PRIMARY KEY NOT NULL,"
                     " record BLOB NOT NULL) WITHOUT ROWID; BEGIN",
                     nullptr, nullptr, nullptr),
        SQLITE_OK, "CREATE");
  sqlite3_stmt* insert = nullptr;
  Check(db, sqlite3_prepare_v2(db, "INSERT INTO records VALUES(?1, ?2)", -1, &insert, nullptr),
        SQLITE_OK, "prepare");
  for (const Record& record : records) {
    sqlite3_bind_blob(insert, 1, record.data(), static_cast<int>(rm::kKeyLength), SQLITE_STATIC);
    sqlite3_bind_blob(insert, 2, record.data(), static_cast<int>(record.size()), SQLITE_STATIC);
    Check(db, sqlite3_step(insert), SQLITE_DONE, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK, "COMMIT");
  Check(db, sqlite3_close(db), SQLITE_OK, "close");
  return MillisecondsSince(start);
}

std::string Runs(const std::vector<double>& values) {
  std::string text;
  for (const double value : values) {
    char number[32];
    std::snprintf(number, sizeof number, "%s%.0f", text.empty() ? "" : " ", value);
    text += number;
  }
  return text;
}

int Main(int argc, char** argv) {
  std::size_t count = kDefaultRecords;
  if (argc > 2 || (argc == 2 && (count = std::strtoul(argv[1], nullptr, 10)) == 0)) {
    std::fprintf(stderr, "Usage: load_bench [records]\n");
    return 2;
  }
  Launcher launcher;  // first, while this process is small
  rm::testing::TemporaryDirectory directory;
  auto engine = rm::MakeSqliteEngine();
  const std::vector<Record> records = bench::WeeklyRecords(count);
  std::vector<Record> sorted = records;
  std::sort(sorted.begin(), sorted.end());
  const std::string text = directory.File("forecasts.txt");
  bench::WriteRecordText(text, records);
  const double textMB = static_cast<double>(count * (rm::kRecordLength + 1)) / kMB;
  std::printf("%zu records in random key order, text of %.1f MB, %d runs of each, interleaved\n",
              count, textMB, kRuns);

  std::vector<double> butil;
  std::vector<double> naive;
  std::vector<double> sortedLoop;
  std::vector<double> oneTree;
  long maxRssKiB = 0;
  const std::string data = directory.File("forecasts.dat");
  for (int run = 0; run < kRuns; ++run) {
    FreshFile(*engine, data);
    const ProgramRun load = launcher.Load(text, data, directory.File("butil.err"));
    ExpectCount(*engine, data, count);
    butil.push_back(load.ms);
    maxRssKiB = std::max(maxRssKiB, load.maxRssKiB);

    FreshFile(*engine, data);
    naive.push_back(InsertLoop(data, records));
    ExpectCount(*engine, data, count);

    FreshFile(*engine, data);
    sortedLoop.push_back(InsertLoop(data, sorted));
    ExpectCount(*engine, data, count);

    oneTree.push_back(OneTreeLoop(directory.File("one-tree.db"), sorted));
  }
  const double butilMs = bench::Median(butil);
  const double naiveMs = bench::Median(naive);
  const double sortedMs = bench::Median(sortedLoop);
  const double oneTreeMs = bench::Median(oneTree);
  const double rssMB = static_cast<double>(maxRssKiB) * 1024.0 / kMB;
  std::printf("Butil -load (whole program)   median %8.1f ms   runs: %s\n", butilMs,
              Runs(butil).c_str());
  std::printf("naive insert loop, random     median %8.1f ms   runs: %s\n", naiveMs,
              Runs(naive).c_str());
  std::printf("sorted insert loop            median %8.1f ms   runs: %s\n", sortedMs,
              Runs(sortedLoop).c_str());
  std::printf("sorted insert loop, one tree   median %8.1f ms   runs: %s\n", oneTreeMs,
              Runs(oneTree).c_str());
  std::printf(
      "Butil -load is %.2fx faster than the naive loop, %.2fx the sorted loop's time, %.2fx the"
      " one tree's\n",
      naiveMs / butilMs, butilMs / sortedMs, butilMs / oneTreeMs);
  std::printf("Butil -load peak resident memory %.1f MB (largest of the runs; MB = 10^6 bytes)\n\n",
              rssMB);

  const std::string figure = "Butil -load, " + bench::WithThousands(count) + " records";
  // At least 2.5 times as fast as the naive loop.
  bench::PrintFigure(figure, butilMs, "naive insert loop, random order", naiveMs, "ms",
                     bench::Goal::kAtMost, 1.0 / 2.5);
  bench::PrintFigure(figure, butilMs, "sorted insert loop", sortedMs, "ms", bench::Goal::kAtMost,
                     1.15);
  bench::PrintFigure(figure, butilMs, "sorted insert loop, one tree", oneTreeMs, "ms",
                     bench::Goal::kAtMost, 1.7);
  char value[32];
  char anchor[32];
  std::snprintf(value, sizeof value, "%.1f MB", rssMB);
  std::snprintf(anchor, sizeof anchor, "text of %.1f MB", textMB);
  bench::PrintPlainFigure("Butil -load peak memory", value, anchor, "<= 2 x text + 16 MB",
                          rssMB <= 2 * textMB + 16);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "load_bench: %s\n", failure.what());
    return 1;
  }
}
