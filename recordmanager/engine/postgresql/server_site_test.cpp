// The engine and Butil against the parts a site runs past one server, each started by the
// test: a streaming standby beside its primary (failover past a primary that hung or was
// stopped, a promotion, a standby that lags), TLS with a test CA, the README's roles for the
// viewers and for Butil, and PgBouncer in front of the server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recordmanager/butil/butil.h"
#include "recordmanager/engine/link/linking_engine.h"
#include "recordmanager/engine/postgresql/postgres_engine.h"
#include "recordmanager/engine/sqlite/sqlite_engine.h"
#include "recordmanager/testing/postgres_server.h"
#include "recordmanager/testing/test_daemon.h"

namespace recordmanager {
namespace {

using testing::MakeRecord;
using testing::PointersTo;

Key KeyOf(const std::string& text) {
  Key key{};
  const Record record = MakeRecord(text);
  std::copy_n(record.begin(), kKeyLength, key.begin());
  return key;
}

// Runs Butil with `arguments` as the Butil program would (its bound of 5 minutes a call); its
// exit code, and what it wrote on standard error in `err`.
int RunButilOn(const std::vector<std::string>& arguments, std::string& err) {
  const ServerLimits limits{.answerLimit = std::chrono::minutes(5)};
  const std::unique_ptr<StorageEngine> engine =
      MakeLinkingEngine(MakeSqliteEngine(), MakePostgresEngine(limits));
  std::ostringstream out;
  std::ostringstream errors;
  const int code = RunButil(arguments, {.engine = *engine,
                                        .out = out,
                                        .err = errors,
                                        .attachSet = [&](const link::Link& link, bool& created) {
                                          return AttachSet(link, limits, created);
                                        }});
  err = errors.str();
  return code;
}

// Copies of every set a file opens for read-only use, from its first open.
constexpr CopySettings kEverySetCopied{.keep = true, .busyLookups = 0};

// Whether a lookup of `key`'s latest record on `file` gives `expected` within a second: a write
// has reached the file once its notification is in.
bool ReadsWithinASecond(StorageFile& file, const std::string& key, const Record& expected) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  Record record{};
  while (file.GetLessThanOrEqual(KeyOf(key), record) == kStatusSuccess && record != expected &&
         std::chrono::steady_clock::now() < until) {
  }
  return record == expected;
}

// A text of the records `keys` (each with `fill`), one a line, at `path`.
void WriteWeek(const std::string& path, const std::vector<std::string>& keys, char fill) {
  std::ofstream out(path, std::ios::trunc);
  for (const std::string& key : keys) {
    const Record record = MakeRecord(key, fill);
    out << std::string(record.begin(), record.end()) << "\n";
  }
}

// Waits until `standby` has replayed everything `primary` had written when this was called.
void WaitForReplay(const testing::PostgresServer& primary, const testing::PostgresServer& standby) {
  const std::string written = primary.Query("SELECT pg_current_wal_lsn()");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (standby.Query("SELECT pg_last_wal_replay_lsn() >= '" + written + "'::pg_lsn") != "t") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the standby does not catch up";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A primary and a standby streaming from it, each on a port of its own, for each test.
class PostgresStandbyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string programs = testing::PostgresProgramDirectory();
    if (programs.empty()) {
      GTEST_SKIP() << "no PostgreSQL server programs (initdb, pg_ctl, postgres) are installed";
    }
    const testing::PostgresOptions tcp{.settings = {}, .files = {}, .tcp = true};
    primary_ = std::make_unique<testing::PostgresServer>(programs, tcp);
    standby_ = testing::PostgresServer::StandbyOf(*primary_, tcp);
  }

  // The hosts of both servers in one string, the primary first, with `more` after them: by TCP,
  // as hosts of a site are reached.
  std::string BothHosts(const std::string& more = {}) const {
    return "host=127.0.0.1,127.0.0.1 port=" + std::to_string(primary_->port()) + "," +
           std::to_string(standby_->port()) + " user=postgres dbname=postgres" +
           (more.empty() ? "" : " " + more);
  }

  // A link at `name` to `set` by `conninfo`.
  std::string Link(const std::string& name, const std::string& set, const std::string& conninfo) {
    std::string path = directory_.File(name);
    testing::WriteLinkFile(path, {.conninfo = conninfo, .set = set});
    return path;
  }

  // The set `set` made on the primary and holding `records`, replayed on the standby.
  void Load(const std::string& set, const std::vector<Record>& records) {
    bool created = false;
    ASSERT_TRUE(
        AttachSet({.conninfo = primary_->ConnectionString(), .set = set}, {}, created).ok());
    std::unique_ptr<StorageFile> file;
    ASSERT_EQ(
        engine_->Open(Link("load", set, primary_->ConnectionString()), OpenMode::kMaintenance, file)
            .status,
        kStatusSuccess);
    std::size_t failed = 0;
    ASSERT_TRUE(file->ReplaceAll(PointersTo(records), failed, {}).ok());
    WaitForReplay(*primary_, *standby_);
  }

  testing::TemporaryDirectory directory_;
  std::unique_ptr<testing::PostgresServer> primary_;
  std::unique_ptr<testing::PostgresServer> standby_;
  std::unique_ptr<StorageEngine> engine_ = MakePostgresEngine();
};

// The primary stops answering (SIGSTOP on its postmaster and every backend): a file whose
// connection is to it reads from the standby within the call's bound, and so does a file opened
// meanwhile, with the default target_session_attrs and with connect_timeout set; a link that
// wants a read-write server finds none and says so within the bound.
TEST_F(PostgresStandbyTest, AHungPrimaryIsPassedForTheNextHost) {
  const std::vector<Record> records = {MakeRecord("AAA   260101", 'a')};
  Load("week", records);
  std::unique_ptr<StorageFile> open;
  ASSERT_EQ(engine_->Open(Link("open", "week", BothHosts()), OpenMode::kReadOnlyUse, open).status,
            kStatusSuccess);
  Record record{};
  ASSERT_EQ(open->GetLessThanOrEqual(KeyOf("AAA   999999"), record), kStatusSuccess);

  primary_->Pause();
  EXPECT_EQ(open->GetLessThanOrEqual(KeyOf("AAA   999999"), record), kStatusSuccess);
  EXPECT_EQ(record, records[0]);
  for (const char* more : {"", "connect_timeout=1", "target_session_attrs=prefer-standby"}) {
    std::unique_ptr<StorageFile> file;
    ASSERT_EQ(
        engine_->Open(Link("new", "week", BothHosts(more)), OpenMode::kReadOnlyUse, file).status,
        kStatusSuccess)
        << more;
    record = {};
    EXPECT_EQ(file->GetLessThanOrEqual(KeyOf("AAA   999999"), record), kStatusSuccess) << more;
    EXPECT_EQ(record, records[0]) << more;
  }
  std::unique_ptr<StorageFile> writer;
  EXPECT_EQ(engine_
                ->Open(Link("writer", "week", BothHosts("target_session_attrs=read-write")),
                       OpenMode::kMaintenance, writer)
                .status,
            kStatusServerUnreachable);
  primary_->Resume();
}

// Viewers linked to both servers with prefer-standby read from the standby, and keep reading
// while the primary is stopped with SIGSTOP, shut down, and promoted away; Butil linked with
// read-write finds the new primary after the promotion and replaces the week there.
TEST_F(PostgresStandbyTest, ViewersOutliveThePrimaryAndButilFindsTheNewOne) {
  const std::vector<Record> week = {MakeRecord("AAA   260101", 'a'),
                                    MakeRecord("BBB   260101", 'b')};
  Load("week", week);
  std::unique_ptr<StorageFile> viewer;
  ASSERT_EQ(engine_
                ->Open(Link("viewer", "week", BothHosts("target_session_attrs=prefer-standby")),
                       OpenMode::kReadOnlyUse, viewer)
                .status,
            kStatusSuccess);
  const auto reads = [&](const Record& expected) {
    Record record{};
    return viewer->GetLessThanOrEqual(
               KeyOf(std::string(reinterpret_cast<const char*>(expected.data()), 6) + "999999"),
               record) == kStatusSuccess &&
           record == expected;
  };
  EXPECT_TRUE(reads(week[1]));
  primary_->Pause();
  EXPECT_TRUE(reads(week[0]));
  primary_->Resume();
  primary_->Kill();
  EXPECT_TRUE(reads(week[1]));
  standby_->Promote();
  EXPECT_FALSE(standby_->InRecovery());
  EXPECT_TRUE(reads(week[0]));

  // Butil's link names the old primary first; it is down, and the promoted standby takes the
  // week.
  const std::string butilLink = Link("butil", "week", BothHosts("target_session_attrs=read-write"));
  const std::string text = directory_.File("next.txt");
  WriteWeek(text, {"AAA   260108", "BBB   260108"}, 'n');
  std::string err;
  ASSERT_EQ(RunButilOn({"-replace", text, butilLink}, err), 0) << err;
  Record record{};
  ASSERT_EQ(viewer->GetLessThanOrEqual(KeyOf("BBB   999999"), record), kStatusSuccess);
  EXPECT_EQ(record, MakeRecord("BBB   260108", 'n'));
}

// A standby that lags behind (its replay paused) shows the week it has whole, never a mix of
// two; once it replays, the new week whole.
TEST_F(PostgresStandbyTest, ALaggingStandbyShowsTheOlderWeekWhole) {
  std::vector<Record> older;
  std::vector<Record> newer;
  for (int i = 0; i < 500; ++i) {
    older.push_back(
        MakeRecord(testing::ScatteredSymbol(static_cast<std::size_t>(i)) + "260101", 'o'));
    newer.push_back(
        MakeRecord(testing::ScatteredSymbol(static_cast<std::size_t>(i)) + "260108", 'n'));
  }
  Load("week", older);
  std::unique_ptr<StorageFile> onStandby;
  ASSERT_EQ(engine_
                ->Open(Link("standby", "week", standby_->ConnectionString()),
                       OpenMode::kReadOnlyUse, onStandby)
                .status,
            kStatusSuccess);
  ASSERT_EQ(standby_->Query("SELECT pg_wal_replay_pause()"), "");
  std::unique_ptr<StorageFile> writer;
  ASSERT_EQ(
      engine_
          ->Open(Link("load", "week", primary_->ConnectionString()), OpenMode::kMaintenance, writer)
          .status,
      kStatusSuccess);
  std::size_t failed = 0;
  ASSERT_TRUE(writer->ReplaceAll(PointersTo(newer), failed, {}).ok());
  std::sort(older.begin(), older.end());
  std::sort(newer.begin(), newer.end());
  Status status = kStatusInternalError;
  EXPECT_EQ(testing::ScanAll(*onStandby, status), older);
  EXPECT_EQ(status, kStatusSuccess);
  ASSERT_EQ(standby_->Query("SELECT pg_wal_replay_resume()"), "");
  WaitForReplay(*primary_, *standby_);
  EXPECT_EQ(testing::ScanAll(*onStandby, status), newer);
}

// A copy is kept of the primary's set, and never of a standby's (a hot standby refuses LISTEN),
// nor of a link that prefers the standby; the standby's lookups are its own.
TEST_F(PostgresStandbyTest, ACopyIsKeptOfThePrimarysSetAndNeverOfAStandbys) {
  const std::vector<Record> records = {MakeRecord("AAA   260101", 'a')};
  Load("week", records);
  const std::unique_ptr<StorageEngine> copies = MakePostgresEngine({}, kEverySetCopied);
  const auto opened = [&](const std::string& name, const std::string& conninfo) {
    std::unique_ptr<StorageFile> file;
    EXPECT_EQ(copies->Open(Link(name, "week", conninfo), OpenMode::kReadOnlyUse, file).status,
              kStatusSuccess)
        << name;
    return file;
  };
  const std::unique_ptr<StorageFile> onPrimary = opened("primary", primary_->ConnectionString());
  const std::unique_ptr<StorageFile> onStandby = opened("standby", standby_->ConnectionString());
  const std::unique_ptr<StorageFile> preferring =
      opened("preferring", BothHosts("target_session_attrs=prefer-standby"));
  ASSERT_TRUE(onPrimary && onStandby && preferring);
  EXPECT_TRUE(testing::AnswersFromCopyWithin(*onPrimary, std::chrono::seconds(10)));
  EXPECT_FALSE(testing::AnswersFromCopyWithin(*onStandby, std::chrono::seconds(2)));
  EXPECT_FALSE(testing::AnswersFromCopyWithin(*preferring, std::chrono::milliseconds(10)));
  for (StorageFile* file : {onPrimary.get(), onStandby.get(), preferring.get()}) {
    Record record{};
    ASSERT_EQ(file->GetLessThanOrEqual(KeyOf("AAA   999999"), record), kStatusSuccess);
    EXPECT_EQ(record, records[0]);
  }
}

// A write on the standby is a refused write (34) that says why: the server takes no writes.
TEST_F(PostgresStandbyTest, AWriteOnTheStandbyIsRefusedWithItsReason) {
  Load("week", {MakeRecord("AAA   260101", 'a')});
  std::unique_ptr<StorageFile> file;
  ASSERT_EQ(engine_
                ->Open(Link("standby", "week", standby_->ConnectionString()),
                       OpenMode::kMaintenance, file)
                .status,
            kStatusSuccess);
  const std::vector<Record> records = {MakeRecord("BBB   260108", 'b')};
  std::size_t failed = 0;
  const Outcome written = file->ReplaceAll(PointersTo(records), failed, {});
  EXPECT_EQ(written.status, kStatusPermissionDenied);
  EXPECT_NE(written.detail.find("the database server takes no writes (a standby"),
            std::string::npos)
      << written.detail;
  EXPECT_NE(written.detail.find("read-only transaction"), std::string::npos) << written.detail;
}

// A server of its own for each test, with `options`; skips when none is installed.
class PostgresSiteTest : public ::testing::Test {
 protected:
  void Start(const testing::PostgresOptions& options = {}) {
    const std::string programs = testing::PostgresProgramDirectory();
    if (programs.empty()) {
      GTEST_SKIP() << "no PostgreSQL server programs (initdb, pg_ctl, postgres) are installed";
    }
    server_ = std::make_unique<testing::PostgresServer>(programs, options);
  }

  std::string Link(const std::string& name, const std::string& set, const std::string& conninfo) {
    std::string path = directory_.File(name);
    testing::WriteLinkFile(path, {.conninfo = conninfo, .set = set});
    return path;
  }

  std::string Read(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  testing::TemporaryDirectory directory_;
  std::unique_ptr<testing::PostgresServer> server_;
  std::unique_ptr<StorageEngine> engine_ = MakePostgresEngine();
};

// A server that speaks TLS with a certificate of a test CA (made here with openssl): a link that
// verifies it (sslmode=verify-full) reads over TLS; one naming the server by another name than
// its certificate's is refused with libpq's reason.
TEST_F(PostgresSiteTest, TlsWithTheSitesCaAndTheWrongNameRefused) {
  const std::string& dir = directory_.path();
  const std::string made =
      "cd '" + dir + "' && openssl req -new -x509 -days 2 -nodes -subj '/CN=forecast test CA' " +
      "-keyout ca.key -out ca.crt 2>/dev/null && openssl req -new -nodes -subj /CN=localhost " +
      "-keyout server.key -out server.csr 2>/dev/null && " +
      "printf 'subjectAltName=DNS:localhost\\n' > san.cnf && openssl x509 -req -in server.csr " +
      "-CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile san.cnf -out server.crt " +
      "2>/dev/null";
  if (std::system(made.c_str()) != 0) {
    GTEST_SKIP() << "openssl cannot make the test CA";
  }
  Start({.settings = {"ssl = on", "ssl_cert_file = 'server.crt'", "ssl_key_file = 'server.key'"},
         .files = {{"server.crt", Read(dir + "/server.crt")},
                   {"server.key", Read(dir + "/server.key")}},
         .tcp = true});
  const std::string verified =
      " port=" + std::to_string(server_->port()) +
      " user=postgres dbname=postgres sslmode=verify-full sslrootcert=" + dir + "/ca.crt";
  bool created = false;
  const Outcome attached =
      AttachSet({.conninfo = "host=localhost" + verified, .set = "week"}, {}, created);
  ASSERT_TRUE(attached.ok()) << attached.detail;
  std::unique_ptr<StorageFile> file;
  ASSERT_EQ(
      engine_->Open(Link("tls", "week", "host=localhost" + verified), OpenMode::kReadOnlyUse, file)
          .status,
      kStatusSuccess);
  std::uint64_t count = 99;
  ASSERT_EQ(file->Count(count), kStatusSuccess);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(server_->Query("SELECT count(*) FROM pg_stat_ssl JOIN pg_stat_activity USING (pid)"
                           " WHERE ssl AND application_name = 'forecast record manager'"),
            "1");

  std::unique_ptr<StorageFile> misnamed;
  const Outcome refused = engine_->Open(Link("misnamed", "week", "host=127.0.0.1" + verified),
                                        OpenMode::kReadOnlyUse, misnamed);
  EXPECT_EQ(refused.status, kStatusServerUnreachable);
  EXPECT_NE(refused.detail.find("server certificate for \"localhost\""), std::string::npos)
      << refused.detail;
  EXPECT_NE(refused.detail.find("does not match host name \"127.0.0.1\""), std::string::npos)
      << refused.detail;
}

// The README's roles, its SQL run as it stands: the writer links and replaces; the reader looks
// up, and -stat, -check and -save work for it; every write of the reader is refused with 34 and
// the server's words.
TEST_F(PostgresSiteTest, TheReadmesReaderReadsAndTheWriterWrites) {
  Start();
  const std::string readme = Read(std::string(PROJECT_SOURCE_DIR) + "/README.md");
  const std::size_t marked = readme.find("<!-- sql: roles -->\n```sql\n");
  ASSERT_NE(marked, std::string::npos) << "the README gives no roles";
  const std::size_t from = readme.find('\n', readme.find("```sql", marked)) + 1;
  const std::string grants = readme.substr(from, readme.find("```", from) - from);
  ASSERT_EQ(server_->Execute(grants), "") << grants;

  const std::string as = server_->ConnectionString() + " user=";
  const std::string written = directory_.File("writer");
  const std::string read = directory_.File("reader");
  const std::string text = directory_.File("week.txt");
  WriteWeek(text, {"AAA   260101", "BBB   260101"}, 'w');
  std::string err;
  ASSERT_EQ(RunButilOn({"-link", written, as + "forecast_writer", "week"}, err), 0) << err;
  ASSERT_EQ(RunButilOn({"-replace", text, written}, err), 0) << err;
  ASSERT_EQ(RunButilOn({"-link", read, as + "forecast_reader", "week"}, err), 1);
  EXPECT_NE(err.find("permission denied for table forecast_sets"), std::string::npos) << err;
  testing::WriteLinkFile(read, {.conninfo = as + "forecast_reader", .set = "week"});

  std::unique_ptr<StorageFile> file;
  ASSERT_EQ(engine_->Open(read, OpenMode::kReadOnlyUse, file).status, kStatusSuccess);
  Record record{};
  ASSERT_EQ(file->GetLessThanOrEqual(KeyOf("BBB   999999"), record), kStatusSuccess);
  EXPECT_EQ(record, MakeRecord("BBB   260101", 'w'));
  for (const std::vector<std::string>& command : {std::vector<std::string>{"-stat", read},
                                                  {"-check", read},
                                                  {"-save", read, directory_.File("saved.txt")}}) {
    EXPECT_EQ(RunButilOn(command, err), 0) << command[0] << ": " << err;
  }
  EXPECT_EQ(Read(directory_.File("saved.txt")), Read(text));
  for (const char* command : {"-replace", "-load"}) {
    EXPECT_EQ(RunButilOn({command, text, read}, err), 1) << command;
    EXPECT_NE(err.find("permission denied (status 34): the database server says: permission "
                       "denied for table forecast_sets"),
              std::string::npos)
        << command << ": " << err;
  }

  // The reader's rights are enough for a copy of the set (LISTEN needs none), which the writer's
  // replacement reaches.
  const std::unique_ptr<StorageEngine> copies = MakePostgresEngine({}, kEverySetCopied);
  std::unique_ptr<StorageFile> copied;
  ASSERT_EQ(copies->Open(read, OpenMode::kReadOnlyUse, copied).status, kStatusSuccess);
  EXPECT_TRUE(testing::AnswersFromCopyWithin(*copied, std::chrono::seconds(10)));
  WriteWeek(text, {"AAA   260108", "BBB   260108"}, 'n');
  ASSERT_EQ(RunButilOn({"-replace", text, written}, err), 0) << err;
  EXPECT_TRUE(ReadsWithinASecond(*copied, "BBB   999999", MakeRecord("BBB   260108", 'n')));
  EXPECT_TRUE(testing::AnswersFromCopyWithin(*copied, std::chrono::seconds(10)));
}

// PgBouncer in session mode between the engine and the server: lookups and -replace go through
// it, and go on after the pooler is restarted under an open file.
TEST_F(PostgresSiteTest, LookupsAndReplacementsThroughAPoolerSurviveItsRestart) {
  Start();
  if (testing::PostgresPooler::Program().empty()) {
    GTEST_SKIP() << "PgBouncer is not installed";
  }
  testing::PostgresPooler pooler(*server_);
  const std::string link = directory_.File("pooled");
  const std::string text = directory_.File("week.txt");
  std::string err;
  ASSERT_EQ(RunButilOn({"-link", link, pooler.ConnectionString(), "week"}, err), 0) << err;
  WriteWeek(text, {"AAA   260101"}, '1');
  ASSERT_EQ(RunButilOn({"-replace", text, link}, err), 0) << err;
  std::unique_ptr<StorageFile> file;
  ASSERT_EQ(engine_->Open(link, OpenMode::kReadOnlyUse, file).status, kStatusSuccess);
  Record record{};
  ASSERT_EQ(file->GetLessThanOrEqual(KeyOf("AAA   999999"), record), kStatusSuccess);
  EXPECT_EQ(record, MakeRecord("AAA   260101", '1'));

  pooler.Restart();
  ASSERT_EQ(file->GetLessThanOrEqual(KeyOf("AAA   999999"), record), kStatusSuccess);
  WriteWeek(text, {"AAA   260108"}, '2');
  ASSERT_EQ(RunButilOn({"-replace", text, link}, err), 0) << err;
  ASSERT_EQ(file->GetLessThanOrEqual(KeyOf("AAA   999999"), record), kStatusSuccess);
  EXPECT_EQ(record, MakeRecord("AAA   260108", '2'));
}

// Through PgBouncer in session mode a copy is kept (the session that listens is the keeper's
// own), goes when the pooler is restarted (its connection ends), and is read again after; a
// replacement through the pooler reaches it.
TEST_F(PostgresSiteTest, ACopyThroughAPoolerInSessionModeOutlivesItsRestart) {
  Start();
  if (testing::PostgresPooler::Program().empty()) {
    GTEST_SKIP() << "PgBouncer is not installed";
  }
  testing::PostgresPooler pooler(*server_);
  const std::string link = directory_.File("pooled");
  const std::string text = directory_.File("week.txt");
  std::string err;
  ASSERT_EQ(RunButilOn({"-link", link, pooler.ConnectionString(), "week"}, err), 0) << err;
  WriteWeek(text, {"AAA   260101"}, '1');
  ASSERT_EQ(RunButilOn({"-replace", text, link}, err), 0) << err;
  const std::unique_ptr<StorageEngine> copies = MakePostgresEngine({}, kEverySetCopied);
  std::unique_ptr<StorageFile> file;
  ASSERT_EQ(copies->Open(link, OpenMode::kReadOnlyUse, file).status, kStatusSuccess);
  ASSERT_TRUE(testing::AnswersFromCopyWithin(*file, std::chrono::seconds(10)));

  pooler.Restart();
  Record record{};
  ASSERT_EQ(file->GetLessThanOrEqual(KeyOf("AAA   999999"), record), kStatusSuccess);
  EXPECT_EQ(record, MakeRecord("AAA   260101", '1'));
  ASSERT_TRUE(testing::AnswersFromCopyWithin(*file, std::chrono::seconds(10)));
  WriteWeek(text, {"AAA   260108"}, '2');
  ASSERT_EQ(RunButilOn({"-replace", text, link}, err), 0) << err;
  EXPECT_TRUE(ReadsWithinASecond(*file, "AAA   999999", MakeRecord("AAA   260108", '2')));
}

}  // namespace
}  // namespace recordmanager
