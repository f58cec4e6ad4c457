// The record manager on a link to a PostgreSQL server, beside the server's own clients on the
// same private server and the same table:
//   - Get Less Than or Equal through the real daemon on a link (1 client, then 8 clients each
//     with a session of its own), as the viewer makes it, beside pgbench running the engine's
//     latest-key query with prepared statements on random keys of the same set; the lookups,
//     back to back, make the set busy, so the daemon answers them from its copy of the set once
//     it has read one (the first round reads it). Printed besides: the time a copy of the set
//     takes to read, the daemon's memory with it, and the same lookups through a daemon that
//     keeps no copy;
//   - Butil -replace of 200,000 records as a whole program, beside psql loading the same rows
//     into the same table with COPY in one transaction (the set's rows deleted first, as a
//     replacement does), its rows in the text's order and in key order.
// Rounds of each in turns, medians kept.
#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/anchors.h"
#include "bench/load_text.h"
#include "bench/query_world.h"
#include "recordmanager/engine/link/linking_engine.h"
#include "recordmanager/engine/postgresql/postgres_engine.h"
#include "recordmanager/engine/postgresql/server_format.h"
#include "recordmanager/engine/sqlite/sqlite_engine.h"
#include "recordmanager/testing/postgres_server.h"
#include "recordmanager/testing/test_daemon.h"

namespace {

namespace rm = recordmanager;
namespace rmt = recordmanager::testing;
namespace format = recordmanager::postgresql::format;
using rm::Record;
using Clock = std::chrono::steady_clock;

// The lookups' set: symbols that are six digits, so that pgbench, whose variables are numbers,
// can make every key the daemon is asked for; two weeks each, the search lands on the later.
constexpr std::size_t kLookupSymbols = 500000;
constexpr std::size_t kFirstSymbol = 100000;
constexpr const char* kLookupDates[] = {"260102", "260109"};
constexpr std::size_t kReplaceRecords = 200000;
constexpr std::size_t kLoadPart = 200000;
constexpr int kLookupRounds = 3;
constexpr int kLookupSeconds = 3;  // pgbench -T takes whole seconds
constexpr int kReplaceRuns = 5;

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct ProgramRun {
  double ms = 0;
  std::string output;  // standard output
};

// Runs `argv` (standard input /dev/null, output and errors to files in `scratch`), timed from
// fork to wait; fails with its errors unless it exits with 0.
ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& scratch) {
  const std::string outPath = scratch + "/program.out";
  const std::string errPath = scratch + "/program.err";
  std::vector<char*> words;
  std::vector<std::string> copies = argv;
  for (std::string& word : copies) {
    words.push_back(word.data());
  }
  words.push_back(nullptr);
  const Clock::time_point start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0) {
      ::_exit(126);
    }
    ::execv(words[0], words.data());
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) {
    Fail("cannot run " + argv[0]);
  }
  ProgramRun run;
  run.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  run.output = ReadAll(outPath);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " failed: " + ReadAll(errPath) +
         run.output);
  }
  return run;
}

std::string LookupSymbol(std::size_t i) {
  return std::to_string(kFirstSymbol + i);
}

// Every lookup symbol's records, in random key order, with digits for figures.
std::vector<Record> LookupRecords() {
  std::vector<Record> records;
  std::mt19937_64 random(20260109);
  std::uniform_int_distribution<int> digit(0, 9);
  for (std::size_t s = 0; s < kLookupSymbols; ++s) {
    for (const char* date : kLookupDates) {
      Record record = rmt::MakeRecord(LookupSymbol(s) + date);
      for (std::size_t i = rm::kKeyLength; i < rm::kRecordLength; ++i) {
        record[i] = static_cast<std::uint8_t>('0' + digit(random));
      }
      records.push_back(record);
    }
  }
  std::shuffle(records.begin(), records.end(), random);
  return records;
}

// A private server with the lookups' set loaded through a link, and the daemon that serves it.
struct World {
  std::string programs = rmt::PostgresProgramDirectory();
  rmt::PostgresServer server{programs};
  rmt::TemporaryDirectory files;
  std::string lookups = files.File("#DSK_BTR.ROT");
  std::string replaced = files.File("#DSK_BTR.RAN");

  World() {
    for (const std::string& link : {lookups, replaced}) {
      RunProgram({BUTIL_PATH, "-link", link, server.ConnectionString()}, files.path());
    }
    // In parts of at most kLoadPart records, as Butil takes a text of at most 24 MiB: the first
    // replaces, the others add.
    const std::vector<Record> records = LookupRecords();
    for (std::size_t from = 0; from < records.size(); from += kLoadPart) {
      const std::string text = files.File("lookups.txt");
      bench::WriteRecordText(text, {records.begin() + static_cast<std::ptrdiff_t>(from),
                                    records.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                          records.size(), from + kLoadPart))});
      RunProgram({BUTIL_PATH, from == 0 ? "-replace" : "-load", text, lookups}, files.path());
    }
  }
};

// `sql` with each of its parameters ($1, $2, ...) replaced by the text given for it.
std::string WithParameters(const std::string& sql, const std::vector<std::string>& values) {
  std::string text;
  for (std::size_t at = 0; at < sql.size(); ++at) {
    std::size_t end = at + 1;
    while (sql[at] == '$' && end < sql.size() &&
           std::isdigit(static_cast<unsigned char>(sql[end]))) {
      ++end;
    }
    const std::size_t number = end > at + 1 ? std::stoul(sql.substr(at + 1, end - at - 1)) : 0;
    if (number >= 1 && number <= values.size()) {
      text += values[number - 1];
      at = end - 1;
    } else {
      text += sql[at];
    }
  }
  return text;
}

// The server's number for the set of `name`, as the engine finds it.
std::string SetId(const World& world, const std::string& name) {
  PGconn* connection = PQconnectdb(world.server.ConnectionString().c_str());
  const char* values[] = {name.c_str()};
  PGresult* result = PQexecParams(connection, format::kFindSet.sql.c_str(), 1, nullptr, values,
                                  nullptr, nullptr, 0);
  std::string id;
  if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1) {
    id = PQgetvalue(result, 0, 0);
  }
  const std::string message = PQerrorMessage(connection);
  PQclear(result);
  PQfinish(connection);
  if (id.empty()) {
    Fail("no set " + name + " on the server: " + message);
  }
  return id;
}

// pgbench's script: a random lookup symbol's search key, the latest record at or below it in
// the lookups' set, with the engine's own search statement, both of its parameters bound.
std::string PgbenchScript(const World& world) {
  return "\\set s " + SetId(world, "#DSK_BTR.ROT") + "\n" + "\\set n random(0, " +
         std::to_string(kLookupSymbols - 1) + ")\n" + "\\set k (" + std::to_string(kFirstSymbol) +
         " + :n) * 1000000 + 999999\n" + WithParameters(format::kSearch.sql, {":s", ":k"}) + ";\n";
}

// psql's script that replaces the set of `world.replaced` with `records` as a plain client
// would: in one transaction, the engine's removal of the set's records, then the records in
// COPY's binary form (as the engine sends them) from a file written now, with the engine's COPY.
// `name` tells the script and its file from another's.
std::string WriteCopyScript(const World& world, const std::vector<Record>& records,
                            const std::string& name) {
  const std::string id = SetId(world, "#DSK_BTR.RAN");
  std::string rows;
  std::vector<const Record*> pointers = rmt::PointersTo(records);
  format::CopyRows(static_cast<std::int32_t>(std::stol(id)), pointers, true, true, rows);
  const std::string copyFile = world.files.File(name + ".copy");
  std::ofstream(copyFile, std::ios::binary) << rows;
  // The engine's COPY ... FROM STDIN as psql's \copy ... FROM 'file'.
  const std::string& sql = format::kCopyRecords.sql;
  const std::size_t from = sql.find("FROM STDIN");
  if (!sql.starts_with("COPY ") || from == std::string::npos) {
    Fail("the engine's COPY is not COPY ... FROM STDIN: " + sql);
  }
  const std::string copy =
      "\\copy " + sql.substr(5, from - 5) + "FROM '" + copyFile + "'" + sql.substr(from + 10);
  std::string script = world.files.File(name + ".sql");
  std::ofstream(script) << "BEGIN;\n"
                        << WithParameters(format::kDeleteRecords.sql, {id}) << ";\n"
                        << copy << "\n"
                        << "COMMIT;\n";
  return script;
}

// pgbench's transactions a second (less its connection time) from its report.
double PgbenchRate(const std::string& report) {
  const std::size_t at = report.find("tps = ");
  if (at == std::string::npos) {
    Fail("no tps in pgbench's report: " + report);
  }
  return std::strtod(report.c_str() + at + 6, nullptr);
}

// pgbench with `clients` clients (a thread each), prepared statements, for kLookupSeconds: the
// rate of `script`'s transactions.
double RunPgbench(World& world, const std::string& script, int clients) {
  const std::string n = std::to_string(clients);
  const ProgramRun run =
      RunProgram({world.programs + "/pgbench", "-n", "-M", "prepared", "-c", n, "-j", n, "-T",
                  std::to_string(kLookupSeconds), "-f", script, "-h", world.server.directory(),
                  "-p", "5432", "-U", "postgres", "postgres"},
                 world.files.path());
  return PgbenchRate(run.output);
}

// The daemon's lookups with `clients` callers, each with a session of its own on `dataFile`.
double RunCallers(const std::string& dataFile, int clients) {
  return bench::MeasureClients(
             clients, kLookupSeconds,
             [&](int client) -> std::function<bool()> {
               auto caller = std::make_shared<rmt::Caller>();
               if (caller->Open(dataFile) != rm::kStatusSuccess) {
                 return {};
               }
               auto random = std::make_shared<std::mt19937>(static_cast<unsigned>(client) + 1);
               return [caller, random] {
                 const std::string key = LookupSymbol((*random)() % kLookupSymbols) + "999999";
                 return caller->Find(key) == rm::kStatusSuccess &&
                        caller->Found() == key.substr(0, 6) + kLookupDates[1];
               };
             })
      .perSecond;
}

struct LookupFigures {
  double daemonRate = 0;
  double pgbenchRate = 0;
};

LookupFigures MeasureLookups(World& world, const std::string& script, int clients) {
  std::vector<double> daemon;
  std::vector<double> pgbench;
  for (int round = 0; round < kLookupRounds; ++round) {
    pgbench.push_back(RunPgbench(world, script, clients));
    daemon.push_back(RunCallers(world.lookups, clients));
  }
  return {bench::Median(daemon), bench::Median(pgbench)};
}

int Main() {
  if (rmt::PostgresProgramDirectory().empty()) {
    Fail("no PostgreSQL server programs (initdb, pg_ctl, postgres) are installed");
  }
  World world;
  const rmt::ProgramDaemon daemon(BTRIEVE_PATH);
  if (daemon.pid() == 0) {
    Fail("Btrieve loaded no daemon");
  }
  const std::string script = world.files.File("latest.sql");
  std::ofstream(script) << PgbenchScript(world);

  const LookupFigures one = MeasureLookups(world, script, 1);
  const LookupFigures eight = MeasureLookups(world, script, 8);
  // What the daemon's copy of the set costs: the daemon's memory while it holds the copy the
  // lookups above made it keep, and how long a copy of the whole set takes to read (in an engine
  // of this process that copies from the first open).
  const std::string memory = bench::ProcessMemory(daemon.pid());
  const Clock::time_point readFrom = Clock::now();
  {
    const std::unique_ptr<rm::StorageEngine> engine =
        rm::MakePostgresEngine({}, {.keep = true, .busyLookups = 0});
    std::unique_ptr<rm::StorageFile> file;
    if (!engine->Open(world.lookups, rm::OpenMode::kReadOnlyUse, file).ok() ||
        !rmt::AnswersFromCopyWithin(*file, std::chrono::minutes(1))) {
      Fail("no copy of the set was read within a minute");
    }
  }
  const double copyMs = std::chrono::duration<double, std::milli>(Clock::now() - readFrom).count();
  // The same lookups through a daemon that keeps no copy (in this process: a set looked up at a
  // person's pace, or one a copy cannot hold, is served so), beside pgbench again.
  LookupFigures oneDirect;
  LookupFigures eightDirect;
  {
    const rmt::TestDaemon direct(
        rm::MakeLinkingEngine(rm::MakeSqliteEngine(), rm::MakePostgresEngine()));
    oneDirect = MeasureLookups(world, script, 1);
    eightDirect = MeasureLookups(world, script, 8);
  }
  // A lookup through the daemon crosses one more socket than pgbench's: the floor is pgbench's
  // latency plus the daemon's own round trip, measured on a SQLite file of the same records
  // (whose lookup in the engine takes a few microseconds) and on a bare socket echo.
  const std::string sqliteFile = world.files.File("lookups.db");
  rmt::MakeForecastFile(sqliteFile, LookupRecords());
  const bench::SearchFrameSizes sizes = bench::SearchFrames();
  const bench::EchoServer echo(sizes.reply);
  std::vector<double> echoRates;
  std::vector<double> sqliteRates;
  for (int round = 0; round < kLookupRounds; ++round) {
    echoRates.push_back(
        bench::MeasureRoundTrips(echo.path(), 1, sizes.call, kLookupSeconds).perSecond);
    sqliteRates.push_back(RunCallers(sqliteFile, 1));
  }
  const double echoUs = 1e6 / bench::Median(echoRates);
  const double sqliteUs = 1e6 / bench::Median(sqliteRates);
  const double pgbenchUs = 1e6 / one.pgbenchRate;
  std::printf("Lookups on a set of %zu records, %d rounds of %d s each, in turns (medians):\n",
              kLookupSymbols * std::size(kLookupDates), kLookupRounds, kLookupSeconds);
  std::printf("  1 client:  daemon on a link %.0f/s (%.1f us each), pgbench %.0f/s (%.1f us)\n",
              one.daemonRate, 1e6 / one.daemonRate, one.pgbenchRate, 1e6 / one.pgbenchRate);
  std::printf(
      "  the daemon on a SQLite file of the same records %.1f us, a bare socket round trip "
      "%.1f us\n",
      sqliteUs, echoUs);
  std::printf(
      "  floor, pgbench + the daemon on SQLite: %.1f us (%.2fx pgbench's); pgbench + the "
      "echo: %.1f us (%.2fx)\n",
      pgbenchUs + sqliteUs, (pgbenchUs + sqliteUs) / pgbenchUs, pgbenchUs + echoUs,
      (pgbenchUs + echoUs) / pgbenchUs);
  std::printf("  8 clients: daemon on a link %.0f/s, pgbench -c 8 -j 8 %.0f/s\n", eight.daemonRate,
              eight.pgbenchRate);
  std::printf("  a copy of the set read in %.0f ms; the daemon's memory with its copy:\n%s", copyMs,
              memory.c_str());
  std::printf(
      "  with no copy kept: 1 client %.1f us (pgbench %.1f us, %.2fx), 8 clients %.0f/s "
      "(pgbench %.0f/s, %.2fx)\n",
      1e6 / oneDirect.daemonRate, 1e6 / oneDirect.pgbenchRate,
      oneDirect.pgbenchRate / oneDirect.daemonRate, eightDirect.daemonRate, eightDirect.pgbenchRate,
      eightDirect.daemonRate / eightDirect.pgbenchRate);

  // The text in random key order, as load_bench's; COPY is given its rows in that order (what a
  // plain client sends) and in key order (what the engine sends, having sorted them).
  const std::vector<Record> records = bench::WeeklyRecords(kReplaceRecords);
  const std::string text = world.files.File("replace.txt");
  bench::WriteRecordText(text, records);
  std::vector<Record> sorted = records;
  std::sort(sorted.begin(), sorted.end());
  const std::string copyInTextOrder = WriteCopyScript(world, records, "text-order");
  const std::string copyInKeyOrder = WriteCopyScript(world, sorted, "key-order");
  // Each replacement leaves the rows it deleted to the vacuum; each starts from a vacuumed table.
  const auto vacuum = [&] {
    const std::string failure =
        world.server.Execute(std::string("VACUUM ") + format::kRecordsTable);
    if (!failure.empty()) {
      Fail("VACUUM failed: " + failure);
    }
  };
  const auto psql = [&](const std::string& copyScript) {
    vacuum();
    return RunProgram({world.programs + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h",
                       world.server.directory(), "-p", "5432", "-U", "postgres", "-d", "postgres",
                       "-f", copyScript},
                      world.files.path())
        .ms;
  };
  std::vector<double> butil;
  std::vector<double> textOrder;
  std::vector<double> keyOrder;
  for (int run = 0; run < kReplaceRuns; ++run) {
    vacuum();
    butil.push_back(
        RunProgram({BUTIL_PATH, "-replace", text, world.replaced}, world.files.path()).ms);
    textOrder.push_back(psql(copyInTextOrder));
    keyOrder.push_back(psql(copyInKeyOrder));
  }
  const double butilMs = bench::Median(butil);
  const double textOrderMs = bench::Median(textOrder);
  const double keyOrderMs = bench::Median(keyOrder);
  std::printf(
      "%s records, %d runs of each in turns (medians): Butil -replace %.1f ms; psql COPY "
      "in the text's order %.1f ms, in key order %.1f ms\n\n",
      bench::WithThousands(kReplaceRecords).c_str(), kReplaceRuns, butilMs, textOrderMs,
      keyOrderMs);

  bench::PrintFigure("lookup on a link, 1 client", 1e6 / one.daemonRate,
                     "pgbench -M prepared, latest-key query, 1 client", 1e6 / one.pgbenchRate, "us",
                     bench::Goal::kAtMost, 1.3);
  bench::PrintFigure("lookups on a link, 8 clients", eight.daemonRate / 1000,
                     "pgbench -M prepared -c 8 -j 8", eight.pgbenchRate / 1000, "k/s",
                     bench::Goal::kAtLeast, 0.7);
  const std::string replaced =
      "Butil -replace on a link, " + bench::WithThousands(kReplaceRecords) + " records";
  bench::PrintFigure(replaced, butilMs, "psql COPY of the rows, the text's order", textOrderMs,
                     "ms", bench::Goal::kAtMost, 1.5);
  bench::PrintFigure(replaced, butilMs, "psql COPY of the rows, key order", keyOrderMs, "ms",
                     bench::Goal::kAtMost, 1.5);
  return 0;
}

}  // namespace

int main() {
  try {
    return Main();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "server_bench: %s\n", failure.what());
    return 1;
  }
}
