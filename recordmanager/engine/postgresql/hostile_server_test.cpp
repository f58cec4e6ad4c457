// The engine against a server that does not behave (a fake one that speaks the protocol, see
// testing/fake_postgres_server.h): answers in a state the statement cannot be in, answers that
// never come or come slowly, rows longer than the set's definition allows. Every call comes back
// within its bound with a failure, and nothing of a refused answer is kept. And what the engine
// does with its connections that only such a server shows: which reads it runs again, a
// connection a failed rollback left in its transaction, the keepalives of a TCP connection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "recordmanager/engine/postgresql/postgres_engine.h"
#include "recordmanager/engine/postgresql/server_format.h"
#include "recordmanager/engine/record_checksum.h"
#include "recordmanager/testing/fake_postgres_server.h"
#include "recordmanager/testing/postgres_server.h"
#include "recordmanager/testing/test_daemon.h"

namespace recordmanager {
namespace {

using testing::FakeAnswer;
using testing::FakePostgresServer;
using testing::FakeStatement;
using testing::MakeRecord;
using testing::PointersTo;
namespace wire = testing::wire;
namespace format = postgresql::format;
using Clock = std::chrono::steady_clock;

Key KeyOf(const std::string& text) {
  Key key{};
  const Record record = MakeRecord(text);
  std::copy_n(record.begin(), kKeyLength, key.begin());
  return key;
}

const std::vector<Record> kRecords = {MakeRecord("AAA   260101", 'a'),
                                      MakeRecord("BBB   260101", 'b')};

// The bound each call here is given.
constexpr ServerLimits kLimits{.answerLimit = std::chrono::milliseconds(1000),
                               .hostLimit = std::chrono::milliseconds(1000)};

// Runs `call` on a thread of its own and gives its result, or fails the test (and ends it, the
// thread being stuck) when it has not come back within `bound`.
template <typename Call>
auto WithinBound(Call call, std::chrono::seconds bound = std::chrono::seconds(10)) {
  using Result = decltype(call());
  auto promise = std::make_shared<std::promise<Result>>();
  std::future<Result> result = promise->get_future();
  std::thread([promise, call] { promise->set_value(call()); }).detach();
  if (result.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not come back within " << bound.count() << " s";
    std::_Exit(1);
  }
  return result.get();
}

class PostgresHostileServerTest : public ::testing::Test {
 protected:
  // A link to the fake server at `server`, opened (the server must answer the open).
  std::unique_ptr<StorageFile> Opened(const FakePostgresServer& server, OpenMode mode) {
    const std::string path = directory_.File("link");
    testing::WriteLinkFile(path, {.conninfo = server.ConnectionString(), .set = "week"});
    std::unique_ptr<StorageFile> file;
    const Outcome opened = engine_->Open(path, mode, file);
    EXPECT_TRUE(opened.ok()) << opened.detail;
    return file;
  }

  testing::TemporaryDirectory directory_;
  std::unique_ptr<StorageEngine> engine_ = MakePostgresEngine(kLimits);
};

// The fake serves a set as the engine reads it: what the faults below are planted in.
TEST_F(PostgresHostileServerTest, TheFakeServesASet) {
  FakePostgresServer server(FakePostgresServer::ForecastSet(kRecords));
  const std::unique_ptr<StorageFile> file = Opened(server, OpenMode::kReadOnlyUse);
  ASSERT_NE(file, nullptr);
  Record record{};
  ASSERT_EQ(file->GetLessThanOrEqual(KeyOf("BBB   999999"), record), kStatusSuccess);
  EXPECT_EQ(record, kRecords[1]);
  std::size_t failed = 0;
  EXPECT_TRUE(file->ReplaceAll(PointersTo(kRecords), failed, {}).ok());
}

// Whatever the server sends, or fails to send, in the middle of a write or a search, the call
// comes back within its bound with a failure.
TEST_F(PostgresHostileServerTest, EveryPlantedFaultEndsWithinTheBound) {
  const auto copyAnswer = [](const std::string& answer) {
    return [answer](const FakeStatement& statement, FakeAnswer& planted) {
      if (statement.sql != format::kCopyRecords.sql) {
        return false;
      }
      planted.answer = answer;
      return true;
    };
  };
  const auto searchAnswer = [](const std::string& answer) {
    return [answer](const FakeStatement& statement, FakeAnswer& planted) {
      if (statement.sql != format::kSearch.sql) {
        return false;
      }
      planted.answer = answer;
      return true;
    };
  };
  struct Case {
    const char* what;
    FakePostgresServer::Script plant;
    bool write;  // a replacement, else a search
  };
  const Case cases[] = {
      {"COPY refused, then COPY data sent out",
       copyAnswer(wire::ErrorResponse("XX000", "planted") + wire::CopyOutResponse(4)), true},
      {"COPY data sent out for a COPY FROM", copyAnswer(wire::CopyOutResponse(4)), true},
      {"COPY taken in both ways",
       copyAnswer(wire::Message('W', std::string(1, '\1') + wire::Int16(0))), true},
      {"COPY never answered",
       [](const FakeStatement& statement, FakeAnswer& planted) {
         planted.silent = statement.sql == format::kCopyRecords.sql;
         return planted.silent;
       },
       true},
      {"every answer of the write a little slow",
       [](const FakeStatement& statement, FakeAnswer& planted) {
         if (statement.sql == format::kFindSet.sql || statement.sql.starts_with("SELECT set")) {
           return false;
         }
         planted = FakePostgresServer::Default(statement);
         planted.delay = std::chrono::milliseconds(300);
         return statement.sql != format::kLockSet.sql;
       },
       true},
      {"a search answered with COPY", searchAnswer(wire::NoData() + wire::CopyInResponse(3)),
       false},
      {"a search refused, then COPY data sent out",
       searchAnswer(wire::ErrorResponse("XX000", "planted") + wire::CopyOutResponse(3)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePostgresServer server(FakePostgresServer::ForecastSet(kRecords, c.plant));
    const std::unique_ptr<StorageFile> file =
        Opened(server, c.write ? OpenMode::kMaintenance : OpenMode::kReadOnlyUse);
    ASSERT_NE(file, nullptr);
    const Clock::time_point start = Clock::now();
    const Status status = WithinBound([&file, write = c.write] {
      std::size_t failed = 0;
      Record record{};
      return write ? file->ReplaceAll(PointersTo(kRecords), failed, {}).status
                   : file->GetLessThanOrEqual(KeyOf("BBB   999999"), record);
    });
    EXPECT_NE(status, kStatusSuccess);
    // The bound is the call's, a reconnection and its one retry included (a writer may wait
    // for the set's lock besides): well under the watchdog's.
    EXPECT_LT(Clock::now() - start, kLimits.answerLimit + kLockWaitLimit + std::chrono::seconds(1));
  }
}

// A search answered with a row longer than a record, or with more rows than one: the search is
// refused (32) as soon as the row is seen (libpq has read that one message whole, and no more),
// the connection goes with what it held, and the next search, answered as a server would,
// finds its record.
TEST_F(PostgresHostileServerTest, AnAnswerLongerThanTheSetAllowsIsRefusedAndNotKept) {
  // What is tried here is the refusal, not the bound: one that a build under ThreadSanitizer,
  // whose fake server takes more than a second to send 64 MB, meets too.
  engine_ = MakePostgresEngine(
      {.answerLimit = std::chrono::seconds(20), .hostLimit = std::chrono::seconds(20)});
  const std::string text(kRecords[0].begin(), kRecords[0].end());
  // A row whose last field is `length` bytes long: all of it but those bytes, which the fake
  // sends as its padding.
  const auto longRow = [&](std::uint32_t length) {
    return wire::RowDescription(3) + "D" +
           wire::Int32(4 + 2 + (4 + kKeyLength) + (4 + kRecordLength) + 4 + length) +
           wire::Int16(3) + wire::Int32(kKeyLength) + text.substr(0, kKeyLength) +
           wire::Int32(kRecordLength) + text + wire::Int32(length);
  };
  std::string checksum;
  for (int shift = 56; shift >= 0; shift -= 8) {
    checksum.push_back(static_cast<char>(
        (static_cast<std::uint64_t>(RecordChecksum(kRecords[0])) >> shift) & 0xff));
  }
  const std::string row = wire::DataRow({text.substr(0, kKeyLength), text, checksum});
  std::string rows = wire::RowDescription(3);
  for (int i = 0; i < 1000; ++i) {
    rows += row;
  }
  rows += wire::CommandComplete("SELECT 1000");
  struct Case {
    const char* what;
    std::string answer;
    std::uint64_t padding;  // the rest of the one long row
  };
  const Case cases[] = {
      {"a row of 64 MB", longRow(64u << 20), 64u << 20},
      {"a thousand rows for one", rows, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int searches = 0;
    FakePostgresServer server(FakePostgresServer::ForecastSet(
        kRecords, [&](const FakeStatement& statement, FakeAnswer& planted) {
          if (statement.sql != format::kSearch.sql || searches++ > 0) {
            return false;
          }
          planted.answer = c.answer;
          planted.padding = c.padding;
          return true;
        }));
    const std::unique_ptr<StorageFile> file = Opened(server, OpenMode::kReadOnlyUse);
    ASSERT_NE(file, nullptr);
    Record record{};
    EXPECT_EQ(file->GetLessThanOrEqual(KeyOf("AAA   999999"), record), kStatusFileCorrupt);
    ASSERT_EQ(file->GetLessThanOrEqual(KeyOf("AAA   999999"), record), kStatusSuccess);
    EXPECT_EQ(record, kRecords[0]);
    // The second search was on a new connection: the first went with what it held.
    const std::vector<std::string> statements = server.Statements();
    EXPECT_EQ(std::count(statements.begin(), statements.end(), format::kStatementTimeout.sql), 2);
  }
}

// How often a statement of `statement`'s text was run.
std::size_t Runs(const FakePostgresServer& server, const format::Statement& statement) {
  const std::vector<std::string> statements = server.Statements();
  return static_cast<std::size_t>(std::count(statements.begin(), statements.end(), statement.sql));
}

// A read that the server's going away cuts off runs once more on a new connection, and only on
// a connection made before the call: one made for the call that goes the same way is not
// tried a third time.
TEST_F(PostgresHostileServerTest, AReadIsRunAgainOnlyWhenItsConnectionWasMadeBeforeIt) {
  FakePostgresServer server(FakePostgresServer::ForecastSet(
      kRecords, [](const FakeStatement& statement, FakeAnswer& planted) {
        if (statement.sql != format::kSearch.sql) {
          return false;
        }
        planted.answer = wire::ErrorResponse("57P01",
                                             "terminating connection due to "
                                             "administrator command");
        return true;
      }));
  const std::unique_ptr<StorageFile> file = Opened(server, OpenMode::kReadOnlyUse);
  ASSERT_NE(file, nullptr);
  Record record{};
  // On the connection the open made: once, then once more on a new one.
  EXPECT_EQ(file->GetLessThanOrEqual(KeyOf("BBB   999999"), record), kStatusServerUnreachable);
  EXPECT_EQ(Runs(server, format::kSearch), 2u);
  // No connection is left: this call makes one, and its search is not run again.
  EXPECT_EQ(file->GetLessThanOrEqual(KeyOf("BBB   999999"), record), kStatusServerUnreachable);
  EXPECT_EQ(Runs(server, format::kSearch), 3u);
  EXPECT_EQ(Runs(server, format::kStatementTimeout), 3u) << "a connection each";
}

// A write whose rollback fails leaves its connection inside the transaction: the next call does
// not run there (where the server refuses everything but the transaction's end) but on a new
// connection, and finds its record.
TEST_F(PostgresHostileServerTest, AConnectionAFailedRollbackLeftInItsTransactionGoes) {
  FakePostgresServer server(FakePostgresServer::ForecastSet(
      kRecords, [](const FakeStatement& statement, FakeAnswer& planted) {
        if (statement.sql != format::kLockSet.sql && statement.sql != format::kRollback.sql) {
          return false;
        }
        planted.answer = wire::ErrorResponse("XX000", "planted");
        return true;
      }));
  const std::unique_ptr<StorageFile> file = Opened(server, OpenMode::kMaintenance);
  ASSERT_NE(file, nullptr);
  std::size_t failed = 0;
  EXPECT_EQ(file->ReplaceAll(PointersTo(kRecords), failed, {}).status, kStatusIoError);
  ASSERT_EQ(Runs(server, format::kRollback), 1u);
  Record record{};
  ASSERT_EQ(file->GetLessThanOrEqual(KeyOf("BBB   999999"), record), kStatusSuccess);
  EXPECT_EQ(record, kRecords[1]);
  EXPECT_EQ(Runs(server, format::kStatementTimeout), 2u) << "on a new connection";
}

// The descriptor of this process's TCP connection to `port` of 127.0.0.1; -1 when none.
int ConnectionTo(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t size = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

int SocketOption(int fd, int level, int option) {
  int value = -1;
  socklen_t size = sizeof(value);
  return ::getsockopt(fd, level, option, &value, &size) == 0 ? value : -1;
}

// A connection over TCP probes a network gone silent (keepalives) and gives up on data it never
// takes within the answer's bound, however short the bound: no setting is 0, which the kernel
// takes as its own default (many minutes) or refuses.
TEST(PostgresTcpConnectionTest, KeepalivesAndTheSendBoundAreNeverZero) {
  const std::chrono::milliseconds limits[] = {std::chrono::milliseconds(400),
                                              std::chrono::milliseconds(5000)};
  for (const std::chrono::milliseconds limit : limits) {
    SCOPED_TRACE(limit.count());
    FakePostgresServer server(FakePostgresServer::ForecastSet(kRecords),
                              FakePostgresServer::Listen::kTcp);
    testing::TemporaryDirectory directory;
    const std::string path = directory.File("link");
    testing::WriteLinkFile(path, {.conninfo = server.ConnectionString(), .set = "week"});
    const std::unique_ptr<StorageEngine> engine =
        MakePostgresEngine({.answerLimit = limit, .hostLimit = std::chrono::milliseconds(1000)});
    std::unique_ptr<StorageFile> file;
    const Outcome opened = engine->Open(path, OpenMode::kReadOnlyUse, file);
    ASSERT_TRUE(opened.ok()) << opened.detail;
    Record record{};
    EXPECT_EQ(file->GetLessThanOrEqual(KeyOf("BBB   999999"), record), kStatusSuccess);

    const std::string conninfo = server.ConnectionString();
    const int port = std::stoi(conninfo.substr(conninfo.find("port=") + 5));
    const int fd = ConnectionTo(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(SocketOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_GT(SocketOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 0);
    EXPECT_GT(SocketOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 0);
    // Probes a second apart at least, as many of them within the bound as there are seconds.
    EXPECT_EQ(SocketOption(fd, IPPROTO_TCP, TCP_KEEPINTVL),
              std::max<int>(1, static_cast<int>(limit.count() / 1000)));
    EXPECT_EQ(SocketOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), limit.count());
  }
}

// A copy of a set is read no further than the set's own count, in key order, and not at all past
// what a copy holds: a server that sends a row more than it counted, rows out of order, or counts
// more than a copy holds gets no copy made (the last with no row read), and its lookups are
// answered by the server.
TEST_F(PostgresHostileServerTest, ACopyTakesNoMoreThanTheSetCountsAndACopyHolds) {
  constexpr std::size_t kMost = 100;
  const auto row = [](const Record& record) {
    const std::string text(record.begin(), record.end());
    const auto checksum = static_cast<std::uint64_t>(RecordChecksum(record));
    return wire::DataRow({text.substr(0, kKeyLength), text,
                          wire::Int32(static_cast<std::uint32_t>(checksum >> 32)) +
                              wire::Int32(static_cast<std::uint32_t>(checksum))});
  };
  const Record third = MakeRecord("CCC   260101", 'c');
  struct Case {
    const char* what;
    std::uint32_t count;
    std::vector<Record> rows;
    bool copied;
  };
  const Case cases[] = {
      {"the set as it counts itself", 2, kRecords, true},
      {"a row more than counted", 2, {kRecords[0], kRecords[1], third}, false},
      {"rows out of key order", 2, {kRecords[1], kRecords[0]}, false},
      {"more records than a copy holds", kMost + 1, kRecords, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePostgresServer server(FakePostgresServer::ForecastSet(
        kRecords, [&](const FakeStatement& statement, FakeAnswer& planted) {
          if (statement.sql == format::kLookAtSet.sql) {
            // The set's number and definition, its row's version, and a session that listens.
            planted.answer =
                wire::RowDescription(8, 23) +
                wire::DataRow({wire::Int32(1), wire::Int32(kFormatVersion),
                               wire::Int32(kRecordLength), wire::Int32(0), wire::Int32(kKeyLength),
                               std::string(1, '\0'), wire::Int32(0) + wire::Int32(7),
                               std::string(1, '\1')}) +
                wire::CommandComplete("SELECT 1");
          } else if (statement.sql == format::kCount.sql) {
            planted.answer = wire::RowDescription(1, 20) +
                             wire::DataRow({wire::Int32(0) + wire::Int32(c.count)}) +
                             wire::CommandComplete("SELECT 1");
          } else if (statement.sql == format::kFetchScan.sql) {
            planted.answer = wire::RowDescription(3);
            for (const Record& record : c.rows) {
              planted.answer += row(record);
            }
            planted.answer += wire::CommandComplete("FETCH " + std::to_string(c.rows.size()));
          } else {
            return false;
          }
          return true;
        }));
    const std::unique_ptr<StorageEngine> engine =
        MakePostgresEngine(kLimits, {.keep = true, .mostRecords = kMost, .busyLookups = 0});
    const std::string path = directory_.File("link");
    testing::WriteLinkFile(path, {.conninfo = server.ConnectionString(), .set = "week"});
    std::unique_ptr<StorageFile> file;
    ASSERT_TRUE(engine->Open(path, OpenMode::kReadOnlyUse, file).ok());
    EXPECT_EQ(testing::AnswersFromCopyWithin(*file, std::chrono::seconds(3)), c.copied);
    Record record{};
    ASSERT_EQ(file->GetLessThanOrEqual(KeyOf("BBB   999999"), record), kStatusSuccess);
    EXPECT_EQ(record, kRecords[1]);
    const std::vector<std::string> statements = server.Statements();
    EXPECT_EQ(std::count(statements.begin(), statements.end(), format::kFetchScan.sql) > 0,
              c.count <= kMost);
  }
}

}  // namespace
}  // namespace recordmanager
