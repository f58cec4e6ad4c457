// The engine against the parts a site runs past one server, each started by the test: a
// streaming standby beside its primary (failover past a primary that hung or was stopped, a
// promotion, a standby that lags).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "recordmanager/engine/postgresql/postgres_engine.h"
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

}  // namespace
}  // namespace recordmanager
