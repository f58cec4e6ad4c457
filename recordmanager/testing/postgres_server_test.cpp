#include "recordmanager/testing/postgres_server.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "recordmanager/testing/test_daemon.h"

namespace recordmanager::testing {
namespace {

// The value of the single field `sql` answers with; "" after noting the failure.
std::string QueryOne(PGconn* connection, const char* sql) {
  PGresult* result = PQexec(connection, sql);
  std::string value;
  if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1) {
    value = PQgetvalue(result, 0, 0);
  } else {
    ADD_FAILURE() << sql << ": " << PQerrorMessage(connection);
  }
  PQclear(result);
  return value;
}

void Execute(PGconn* connection, const char* sql) {
  PGresult* result = PQexec(connection, sql);
  EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(connection);
  PQclear(result);
}

// A server serves SQL on its own socket only, and is gone with its directory once the object
// is, even with a session still connected to it.
TEST(PostgresServerTest, ServesOnItsOwnSocketAndLeavesNothingBehind) {
  const std::string programs = PostgresProgramDirectory();
  if (programs.empty()) {
    GTEST_SKIP() << "no PostgreSQL server programs (initdb, pg_ctl, postgres) are installed";
  }
  std::string directory;
  pid_t postmaster = 0;
  PGconn* connection = nullptr;
  {
    const PostgresServer server(programs);
    directory = server.directory();
    postmaster = server.pid();
    ASSERT_EQ(::kill(postmaster, 0), 0);
    connection = PQconnectdb(server.ConnectionString().c_str());
    ASSERT_EQ(PQstatus(connection), CONNECTION_OK) << PQerrorMessage(connection);
    EXPECT_EQ(std::string(PQhost(connection)), directory);  // a socket directory, not a host
    EXPECT_EQ(QueryOne(connection, "SHOW listen_addresses"), "");
    EXPECT_EQ(QueryOne(connection, "SHOW unix_socket_directories"), directory);
    Execute(connection, "CREATE TABLE t (k text PRIMARY KEY, v integer)");
    Execute(connection, "INSERT INTO t VALUES ('b', 2), ('a', 1), ('c', 3)");
    EXPECT_EQ(QueryOne(connection, "SELECT string_agg(k || v, ',' ORDER BY k) FROM t"), "a1,b2,c3");
  }
  EXPECT_FALSE(std::filesystem::exists(directory));
  EXPECT_TRUE(WaitUntilEnded(postmaster));
  PGresult* result = PQexec(connection, "SELECT 1");
  EXPECT_NE(PQresultStatus(result), PGRES_TUPLES_OK);
  PQclear(result);
  PQfinish(connection);
}

}  // namespace
}  // namespace recordmanager::testing
