// The PostgreSQL engine against a real server of its own: attaching sets, records changed on the
// server behind the engine's back, a server restarted or stopped under an open file, what an
// open is refused with, and two writers of one set at once.
#include "recordmanager/engine/postgresql/postgres_engine.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "recordmanager/engine/postgresql/server_connection.h"
#include "recordmanager/engine/postgresql/server_format.h"
#include "recordmanager/testing/postgres_server.h"
#include "recordmanager/testing/test_daemon.h"

namespace recordmanager {
namespace {

using testing::MakeRecord;
using Clock = std::chrono::steady_clock;
using testing::PointersTo;

Key KeyOf(const std::string& text) {
  Key key{};
  std::copy_n(MakeRecord(text).begin(), kKeyLength, key.begin());
  return key;
}

// The records a scan of `file` gives, once it succeeds.
std::vector<Record> Scanned(StorageFile& file) {
  Status status = kStatusInternalError;
  std::vector<Record> records = testing::ScanAll(file, status);
  EXPECT_EQ(status, kStatusSuccess);
  return records;
}

// What each SQLSTATE the server may send (and none at all) is to a caller, with the near misses.
TEST(ServerStatusTest, EachStateHasTheStatusOfWhatItMeans) {
  const std::pair<const char*, Status> cases[] = {
      {"", kStatusServerUnreachable},      {"08006", kStatusServerUnreachable},
      {"57P01", kStatusServerUnreachable}, {"57P03", kStatusServerUnreachable},
      {"57014", kStatusServerUnreachable}, {"53300", kStatusServerUnreachable},
      {"53200", kStatusServerUnreachable}, {"53100", kStatusDiskFull},
      {"3D000", kStatusFileNotFound},      {"42P01", kStatusFileNotFound},
      {"28P01", kStatusPermissionDenied},  {"42501", kStatusPermissionDenied},
      {"25006", kStatusPermissionDenied},  {"25001", kStatusIoError},
      {"55P03", kStatusFileLocked},        {"23505", kStatusDuplicateKey},
      {"23503", kStatusIoError},           {"42703", kStatusIoError},
  };
  for (const auto& [state, status] : cases) {
    EXPECT_EQ(postgresql::StatusFromServer(state), status) << state;
  }
}

class PostgresEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartServer({}); }
  // The suite's server, with `options`; none when no server programs are installed.
  static void StartServer(const testing::PostgresOptions& options) {
    const std::string programs = testing::PostgresProgramDirectory();
    if (!programs.empty()) {
      server_ = new testing::PostgresServer(programs, options);
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (server_ == nullptr) {
      GTEST_SKIP() << "no PostgreSQL server programs (initdb, pg_ctl, postgres) are installed";
    }
  }

  // A link at `name` in the test's directory to `set` on the server (by `conninfo`, the
  // server's own by default).
  std::string Link(const std::string& name, const std::string& set,
                   const std::string& conninfo = {}) {
    std::string path = directory_.File(name);
    testing::WriteLinkFile(
        path, {.conninfo = conninfo.empty() ? server_->ConnectionString() : conninfo, .set = set});
    return path;
  }

  // A link to a new set of the test's own called `set`, attached and holding `records`.
  std::string Loaded(const std::string& set, const std::vector<Record>& records) {
    std::string path = Link(set, set);
    bool created = false;
    EXPECT_TRUE(AttachSet({.conninfo = server_->ConnectionString(), .set = set}, {}, created).ok());
    std::unique_ptr<StorageFile> file;
    EXPECT_EQ(engine_->Open(path, OpenMode::kMaintenance, file).status, kStatusSuccess);
    std::size_t failed = 0;
    if (file != nullptr) {
      EXPECT_TRUE(file->ReplaceAll(PointersTo(records), failed, {}).ok());
    }
    return path;
  }

  std::unique_ptr<StorageFile> OpenToRead(const std::string& path) {
    std::unique_ptr<StorageFile> file;
    EXPECT_EQ(engine_->Open(path, OpenMode::kReadOnlyUse, file).status, kStatusSuccess) << path;
    return file;
  }

  static testing::PostgresServer* server_;
  testing::TemporaryDirectory directory_;
  std::unique_ptr<StorageEngine> engine_ = MakePostgresEngine();
};

testing::PostgresServer* PostgresEngineTest::server_ = nullptr;

// The first attachment makes the set (and, in a database without them, the tables); every
// later one, and one made at the same time by another host, finds it.
TEST_F(PostgresEngineTest, ASetIsMadeOnceHoweverManyAttachIt) {
  ASSERT_EQ(server_->Execute("CREATE DATABASE attached"), "");
  const link::Link link{.conninfo = server_->ConnectionString() + " dbname=attached",
                        .set = "#DSK_BTR.ROT"};
  constexpr int kHosts = 4;
  std::vector<Outcome> outcomes(kHosts);
  std::vector<int> created(kHosts, 0);
  {
    std::vector<std::jthread> hosts;
    for (int i = 0; i < kHosts; ++i) {
      hosts.emplace_back([&, i] {
        bool made = false;
        outcomes[static_cast<std::size_t>(i)] = AttachSet(link, {}, made);
        created[static_cast<std::size_t>(i)] = made ? 1 : 0;
      });
    }
  }
  for (const Outcome& outcome : outcomes) {
    EXPECT_TRUE(outcome.ok()) << outcome.detail;
  }
  EXPECT_EQ(std::count(created.begin(), created.end(), 1), 1);
  bool made = true;
  ASSERT_TRUE(AttachSet(link, {}, made).ok());
  EXPECT_FALSE(made);
  // Another set in the same database is a set of its own.
  ASSERT_TRUE(AttachSet({.conninfo = link.conninfo, .set = "#DSK_BTR.RAN"}, {}, made).ok());
  EXPECT_TRUE(made);
  const std::string path = Link("rot", link.set, link.conninfo);
  const std::unique_ptr<StorageFile> file = OpenToRead(path);
  ASSERT_NE(file, nullptr);
  std::uint64_t count = 99;
  ASSERT_EQ(file->Count(count), kStatusSuccess);
  EXPECT_EQ(count, 0u);
}

// A record changed on the server, whatever was changed, is never given by a read, and the
// check names it; the records around it still read.
TEST_F(PostgresEngineTest, ARecordChangedOnTheServerIsNeverReturnedAndTheCheckNamesIt) {
  struct Case {
    const char* change;  // of the record of key BBB
    const char* line;
  };
  const Case cases[] = {
      {"record = overlay(record placing '#'::bytea from 50)",
       "record of key \"BBB   260101\" does not match its checksum"},
      {"checksum = checksum + 1", "record of key \"BBB   260101\" does not match its checksum"},
      {"record = substring(record from 1 for 95)",
       "record of key \"BBB   260101\" is 95 bytes long, not 96"},
      {"record = overlay(record placing 'X'::bytea from 1)",
       "record of key \"BBB   260101\" begins with \"XBB   260101\""},
  };
  int number = 0;
  for (const Case& c : cases) {
    const std::string set = "changed" + std::to_string(number++);
    const std::vector<Record> records = {MakeRecord("AAA   260101", 'a'),
                                         MakeRecord("BBB   260101", 'b'),
                                         MakeRecord("CCC   260101", 'c')};
    const std::string path = Loaded(set, records);
    ASSERT_EQ(server_->Execute(std::string("UPDATE ") + postgresql::format::kRecordsTable +
                               " SET " + c.change + " WHERE record_key = 'BBB   260101'::bytea" +
                               " AND set_id = (SELECT set_id FROM " +
                               postgresql::format::kSetsTable + " WHERE set_name = '" + set + "')"),
              "")
        << c.change;
    const std::unique_ptr<StorageFile> file = OpenToRead(path);
    ASSERT_NE(file, nullptr);
    Record record{};
    EXPECT_EQ(file->GetLessThanOrEqual(KeyOf("BBB   999999"), record), kStatusFileCorrupt)
        << c.change;
    EXPECT_EQ(file->Scan([](const Record&) { return true; }), kStatusFileCorrupt) << c.change;
    ASSERT_EQ(file->GetLessThanOrEqual(KeyOf("AAA   999999"), record), kStatusSuccess);
    EXPECT_EQ(record, records[0]);
    ASSERT_EQ(file->GetLessThanOrEqual(KeyOf("CCC   999999"), record), kStatusSuccess);
    EXPECT_EQ(record, records[2]);
    std::vector<std::string> lines;
    std::uint64_t read = 0;
    ASSERT_EQ(file->Check([&](const std::string& line) { lines.push_back(line); }, read),
              kStatusSuccess);
    EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.change;
    EXPECT_EQ(read, 3u);
  }
}

// A set whose definition was changed on the server is refused at open, and named by the check
// of a file opened before.
TEST_F(PostgresEngineTest, ASetWhoseDefinitionChangedIsRefusedAndTheCheckSaysSo) {
  const std::string path = Loaded("redefined", {MakeRecord("AAA   260101")});
  const std::unique_ptr<StorageFile> file = OpenToRead(path);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(server_->Execute(std::string("UPDATE ") + postgresql::format::kSetsTable +
                             " SET key_length = 11 WHERE set_name = 'redefined'"),
            "");
  std::unique_ptr<StorageFile> another;
  EXPECT_EQ(engine_->Open(path, OpenMode::kReadOnlyUse, another).status,
            kStatusUnsupportedDefinition);
  std::vector<std::string> lines;
  std::uint64_t read = 0;
  ASSERT_EQ(file->Check([&](const std::string& line) { lines.push_back(line); }, read),
            kStatusSuccess);
  EXPECT_EQ(lines,
            std::vector<std::string>{"the set's definition is not the one forecast files have"});
  EXPECT_EQ(read, 1u);
}

// A server restarted between two calls: every kind of read reconnects and answers, with no
// failed call; and so does a search whose connection the server ends under it.
TEST_F(PostgresEngineTest, AServerRestartedBetweenTwoReadsIsReconnectedTo) {
  const std::vector<Record> records = {MakeRecord("AAA   260101", 'a'),
                                       MakeRecord("BBB   260101", 'b')};
  const std::string path = Loaded("restarted", records);
  const std::unique_ptr<StorageFile> file = OpenToRead(path);
  ASSERT_NE(file, nullptr);
  Record record{};
  ASSERT_EQ(file->GetLessThanOrEqual(KeyOf("BBB   999999"), record), kStatusSuccess);

  server_->Restart();
  ASSERT_EQ(file->GetLessThanOrEqual(KeyOf("AAA   999999"), record), kStatusSuccess);
  EXPECT_EQ(record, records[0]);
  server_->Restart();
  std::uint64_t count = 0;
  ASSERT_EQ(file->Count(count), kStatusSuccess);
  EXPECT_EQ(count, 2u);
  server_->Restart();
  EXPECT_EQ(Scanned(*file), records);
  // A write is never run twice, but one that finds its connection gone before it starts makes
  // a new one.
  std::unique_ptr<StorageFile> writer;
  ASSERT_EQ(engine_->Open(path, OpenMode::kMaintenance, writer).status, kStatusSuccess);
  server_->Restart();
  std::size_t failed = 0;
  EXPECT_TRUE(writer->ReplaceAll(PointersTo(records), failed, {}).ok());

  // The server's process for the connection ends while a search waits for it: the search
  // connects again and answers.
  PGconn* session = PQconnectdb(server_->ConnectionString().c_str());
  PGresult* found = PQexec(session,
                           "SELECT pid FROM pg_stat_activity"
                           " WHERE application_name = 'forecast record manager'");
  ASSERT_EQ(PQntuples(found), 1) << PQerrorMessage(session);
  const pid_t backend = static_cast<pid_t>(std::stol(PQgetvalue(found, 0, 0)));
  PQclear(found);
  PQfinish(session);
  ASSERT_EQ(::kill(backend, SIGSTOP), 0);
  Status searched = kStatusInternalError;
  std::jthread search([&] { searched = file->GetLessThanOrEqual(KeyOf("BBB   999999"), record); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the search is sent meanwhile
  ::kill(backend, SIGTERM);
  ::kill(backend, SIGCONT);
  search.join();
  EXPECT_EQ(searched, kStatusSuccess);
  EXPECT_EQ(record, records[1]);
}

// A server that stops answering (SIGSTOP) holds no call past the bound: the call comes back with
// 39, an open too; once the server goes on, the same file reads again.
TEST_F(PostgresEngineTest, AStoppedServerGivesNoAnswerInTimeAndReadsWorkOnceItGoesOn) {
  const std::vector<Record> records = {MakeRecord("AAA   260101", 'a')};
  const std::string path = Loaded("stopped", records);
  const std::unique_ptr<StorageEngine> engine =
      MakePostgresEngine({.answerLimit = std::chrono::milliseconds(500)});
  std::unique_ptr<StorageFile> file;
  ASSERT_EQ(engine->Open(path, OpenMode::kReadOnlyUse, file).status, kStatusSuccess);
  Record record{};
  ASSERT_EQ(file->GetLessThanOrEqual(KeyOf("AAA   999999"), record), kStatusSuccess);

  server_->Pause();
  EXPECT_EQ(file->GetLessThanOrEqual(KeyOf("AAA   999999"), record), kStatusServerUnreachable);
  std::unique_ptr<StorageFile> another;
  EXPECT_EQ(engine->Open(path, OpenMode::kReadOnlyUse, another).status, kStatusServerUnreachable);
  server_->Resume();

  record = {};
  ASSERT_EQ(file->GetLessThanOrEqual(KeyOf("AAA   999999"), record), kStatusSuccess);
  EXPECT_EQ(record, records[0]);
}

// A writer with a long bound (Butil's) meets a server that stopped: its connection gives up
// after the host's deadline, not the call's; and an attachment that another holds the lock of
// gives up after kLockWaitLimit, with status 33, where each waited for as long as the other
// kept it.
TEST_F(PostgresEngineTest, AStoppedServerOrAHeldAttachmentCostsAWriterItsOwnBound) {
  const std::string path = Loaded("waited", {MakeRecord("AAA   260101")});
  const ServerLimits limits{.answerLimit = std::chrono::seconds(60),
                            .hostLimit = std::chrono::milliseconds(2000)};
  server_->Pause();
  std::unique_ptr<StorageFile> writer;
  const Clock::time_point start = Clock::now();
  const Outcome opened = MakePostgresEngine(limits)->Open(path, OpenMode::kMaintenance, writer);
  const Clock::duration took = Clock::now() - start;
  server_->Resume();
  EXPECT_EQ(opened.status, kStatusServerUnreachable);
  EXPECT_NE(opened.detail.find("did not let the connection through within 2000 ms"),
            std::string::npos)
      << opened.detail;
  EXPECT_LT(took, std::chrono::seconds(30));

  PGconn* holder = PQconnectdb(server_->ConnectionString().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, "BEGIN"));
  PQclear(PQexec(holder, ("SELECT pg_advisory_xact_lock(" +
                          std::to_string(postgresql::format::kAttachLock) + ")")
                             .c_str()));
  bool created = false;
  const Outcome attached =
      AttachSet({.conninfo = server_->ConnectionString(), .set = "held"}, limits, created);
  PQfinish(holder);
  EXPECT_EQ(attached.status, kStatusFileLocked);
  EXPECT_NE(attached.detail.find("another program is attaching a set"), std::string::npos)
      << attached.detail;
}

// What an open of a link is refused with, by the reason, and the sentence that says it.
TEST_F(PostgresEngineTest, AnOpenSaysWhyTheSetCannotBeRead) {
  Loaded("present", {MakeRecord("AAA   260101")});
  const testing::TemporaryDirectory empty;
  ASSERT_EQ(server_->Execute("CREATE ROLE outsider LOGIN"), "");
  ASSERT_EQ(server_->Execute("CREATE DATABASE bare"), "");
  ASSERT_EQ(server_->Execute("CREATE DATABASE changed"), "");
  const std::string changed = server_->ConnectionString() + " dbname=changed";
  bool created = false;
  ASSERT_TRUE(AttachSet({.conninfo = changed, .set = "present"}, {}, created).ok());
  ASSERT_EQ(
      server_->Execute("ALTER TABLE forecast_records RENAME COLUMN checksum TO crc", "changed"),
      "");
  struct Case {
    const char* what;
    std::string conninfo;
    std::string set;
    Status status;
    const char* says;  // a part of the outcome's sentence
  };
  const Case cases[] = {
      {"a socket directory where no server runs", "host='" + empty.path() + "' user=postgres",
       "present", kStatusServerUnreachable, "No such file or directory"},
      {"a set that is not there", server_->ConnectionString(), "absent", kStatusFileNotFound,
       "no forecast set \"absent\" (Butil -link makes it)"},
      {"a database without the tables", server_->ConnectionString() + " dbname=bare", "present",
       kStatusFileNotFound, "no forecast sets, so no set \"present\""},
      {"a database that is not there", server_->ConnectionString() + " dbname=nowhere", "present",
       kStatusFileNotFound, "FATAL:  database \"nowhere\" does not exist"},
      {"a role without rights on the tables", server_->ConnectionString() + " user=outsider",
       "present", kStatusPermissionDenied, "permission denied for table forecast_sets"},
      {"a role that is not there", server_->ConnectionString() + " user=nobody", "present",
       kStatusPermissionDenied, "role \"nobody\" does not exist"},
      {"a records table changed", changed, "present", kStatusIoError,
       "column \"checksum\" does not exist"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<StorageFile> file;
    const Outcome opened =
        engine_->Open(Link("link", c.set, c.conninfo), OpenMode::kReadOnlyUse, file);
    EXPECT_EQ(opened.status, c.status) << c.what;
    EXPECT_NE(opened.detail.find(c.says), std::string::npos) << c.what << ": " << opened.detail;
    EXPECT_EQ(file, nullptr) << c.what;
  }
  // A set is never made by an open, nor a file by Create.
  EXPECT_EQ(engine_->Create(directory_.File("made")), kStatusInvalidOperation);
}

// A link written again to name another set is followed at the next call.
TEST_F(PostgresEngineTest, ALinkWrittenAgainIsFollowedAtTheNextCall) {
  Loaded("first", {MakeRecord("AAA   260101", '1')});
  Loaded("second", {MakeRecord("AAA   260101", '2')});
  const std::string path = Link("data", "first");
  const std::unique_ptr<StorageFile> file = OpenToRead(path);
  ASSERT_NE(file, nullptr);
  Record record{};
  ASSERT_EQ(file->GetLessThanOrEqual(KeyOf("AAA   999999"), record), kStatusSuccess);
  EXPECT_EQ(record, MakeRecord("AAA   260101", '1'));
  Link("data", "second");
  ASSERT_EQ(file->GetLessThanOrEqual(KeyOf("AAA   999999"), record), kStatusSuccess);
  EXPECT_EQ(record, MakeRecord("AAA   260101", '2'));
  // To a set that is not there: every call says so, none reads the set it named before.
  Link("data", "absent");
  EXPECT_EQ(file->GetLessThanOrEqual(KeyOf("AAA   999999"), record), kStatusFileNotFound);
  EXPECT_EQ(file->GetLessThanOrEqual(KeyOf("AAA   999999"), record), kStatusFileNotFound);
}

// Two replacements of one set at once, from two connections, never mix: the set ends holding
// one's records or the other's. A writer that cannot have the set within kLockWaitLimit is
// refused with 33, and the set is as it was.
TEST_F(PostgresEngineTest, TwoWritersOfOneSetNeverMix) {
  const std::string path = Loaded("contended", {MakeRecord("OLD   260101")});
  const ServerLimits limits{.answerLimit = std::chrono::milliseconds(60000)};
  std::vector<std::vector<Record>> sets(2);
  for (std::size_t i = 0; i < 20000; ++i) {
    sets[0].push_back(MakeRecord(testing::ScatteredSymbol(i) + "260102", 'a'));
    sets[1].push_back(MakeRecord(testing::ScatteredSymbol(i + 7) + "260109", 'b'));
  }
  std::vector<Outcome> outcomes(2);
  {
    std::vector<std::jthread> writers;
    for (std::size_t i = 0; i < 2; ++i) {
      writers.emplace_back([&, i] {
        std::unique_ptr<StorageFile> file;
        std::size_t failed = 0;
        if (MakePostgresEngine(limits)->Open(path, OpenMode::kMaintenance, file).status ==
            kStatusSuccess) {
          outcomes[i] = file->ReplaceAll(PointersTo(sets[i]), failed, {});
        } else {
          outcomes[i] = Failed(kStatusIoError, "not opened");
        }
      });
    }
  }
  EXPECT_TRUE(outcomes[0].ok()) << outcomes[0].detail;
  EXPECT_TRUE(outcomes[1].ok()) << outcomes[1].detail;
  const std::unique_ptr<StorageFile> reader = OpenToRead(path);
  ASSERT_NE(reader, nullptr);
  std::vector<Record> held = Scanned(*reader);
  std::vector<Record> first = sets[0];
  std::vector<Record> second = sets[1];
  std::sort(first.begin(), first.end());
  std::sort(second.begin(), second.end());
  EXPECT_TRUE(held == first || held == second) << held.size() << " records";

  // The set's row held by another writer's transaction for longer than the bound.
  PGconn* holder = PQconnectdb(server_->ConnectionString().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, "BEGIN"));
  PGresult* lock = PQexec(holder, (std::string("SELECT 1 FROM ") + postgresql::format::kSetsTable +
                                   " WHERE set_name = 'contended' FOR UPDATE")
                                      .c_str());
  EXPECT_EQ(PQntuples(lock), 1);
  PQclear(lock);
  std::unique_ptr<StorageFile> writer;  // with the default limit, shorter than the lock's
  ASSERT_EQ(engine_->Open(path, OpenMode::kMaintenance, writer).status, kStatusSuccess);
  std::size_t failed = 0;
  EXPECT_EQ(writer->ReplaceAll(PointersTo(sets[0]), failed, {}).status, kStatusFileLocked);
  PQfinish(holder);
  EXPECT_EQ(Scanned(*reader), held);
}

// A server whose connection table holds only a few connections.
class PostgresConnectionTableTest : public PostgresEngineTest {
 protected:
  static constexpr int kConnections = 6;
  static void SetUpTestSuite() {
    StartServer({.settings = {"max_connections = " + std::to_string(kConnections),
                              "superuser_reserved_connections = 0"},
                 .files = {},
                 .tcp = false});
  }

  // Connections of the test's own that take every free place of the table; each place freed by
  // a connection that ends is taken too, by `Fill` called again.
  void Fill() {
    for (;;) {
      PGconn* connection = PQconnectdb(server_->ConnectionString().c_str());
      if (PQstatus(connection) != CONNECTION_OK) {
        PQfinish(connection);
        return;
      }
      held_.push_back(connection);
    }
  }
  void ReleaseOne() {
    ASSERT_FALSE(held_.empty());
    PQfinish(held_.back());
    held_.pop_back();
  }
  void TearDown() override {
    for (PGconn* connection : held_) {
      PQfinish(connection);
    }
  }

  std::vector<PGconn*> held_;
};

// A full connection table is a refusal for now, like a server that cannot be reached: an open
// or a search that meets it gives 39, and the same file reads once a place is free.
TEST_F(PostgresConnectionTableTest, AFullTableIsARefusalForNowAndTheNextCallReads) {
  const std::vector<Record> records = {MakeRecord("AAA   260101", 'a')};
  const std::string path = Loaded("full", records);
  const std::unique_ptr<StorageFile> file = OpenToRead(path);
  ASSERT_NE(file, nullptr);
  Fill();
  ASSERT_FALSE(held_.empty());
  // The file's own connection ends (its place is taken at once), so its next call connects.
  PGresult* ended = PQexec(held_.front(),
                           "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                           " WHERE application_name = 'forecast record manager'");
  ASSERT_EQ(PQresultStatus(ended), PGRES_TUPLES_OK) << PQerrorMessage(held_.front());
  PQclear(ended);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Fill();
  Record record{};
  EXPECT_EQ(file->GetLessThanOrEqual(KeyOf("AAA   999999"), record), kStatusServerUnreachable);
  std::unique_ptr<StorageFile> another;
  EXPECT_EQ(engine_->Open(path, OpenMode::kReadOnlyUse, another).status, kStatusServerUnreachable);

  ReleaseOne();
  ASSERT_EQ(file->GetLessThanOrEqual(KeyOf("AAA   999999"), record), kStatusSuccess);
  EXPECT_EQ(record, records[0]);
}

}  // namespace
}  // namespace recordmanager
