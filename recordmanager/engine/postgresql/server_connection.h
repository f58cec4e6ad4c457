// One connection to a forecast set's server, made and used with libpq's asynchronous calls only,
// so that every wait for the server has a deadline of the caller's (see Connection), and the
// one mapping of the server's answers to statuses.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recordmanager/contract/outcome.h"
#include "recordmanager/engine/postgresql/postgres_engine.h"
#include "recordmanager/engine/postgresql/server_format.h"

namespace recordmanager::postgresql {

using Clock = std::chrono::steady_clock;

// The status for an SQLSTATE the server sent, "" for no answer at all (no server, a connection
// lost, no answer in time): the one place that looks at them. 39 for no answer, a server
// going away under a call or one that refuses for now (its connection table full), 34 for a
// write a read-only server (a standby) refuses, 12 for a
// database or table that is not there, 34 for authentication or permission refused, 33 for a lock
// not had in time, 37 for a full disk, 5 for a taken key, 2 for anything else.
Status StatusFromServer(std::string_view sqlstate);

struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// A parameter of a statement: text (a zero-ended string) or binary bytes.
struct Parameter {
  std::string_view bytes;
  bool binary = true;
};

// A parameter of PostgreSQL's int4 or int8 in its binary form (big-endian).
std::string Int4(std::int32_t value);
std::string Int8(std::int64_t value);
// A binary result's int4, int8 or bool in row `row`, column `column`.
std::int32_t ReadInt4(const PGresult* result, int row, int column);
std::int64_t ReadInt8(const PGresult* result, int row, int column);
bool ReadBool(const PGresult* result, int row, int column);

// The bounds on a call, and which holds against what:
// - The deadline each call of a file gives (ServerLimits::answerLimit from its start, a
//   reconnection and its one retry included) bounds every wait here: each wait is a poll on the
//   connection's socket that ends at the deadline. It is the one bound that holds against a
//   server that stopped (SIGSTOP, a host frozen): its kernel still accepts the connection and
//   the request, and only the answer never comes. A call out of time drops the connection
//   rather than cancel its statement (PQcancel would block on a server that does not answer); a
//   new one is made at the next call.
// - Each host of a connection string has its own deadline for the connection to it (the
//   string's connect_timeout, as libpq reads it: per host, at least 2 s; else
//   ServerLimits::hostLimit): a host that has not let the connection through by then counts as
//   hung, and the connection is started again from the next host, as libpq does in its blocking
//   connects (its asynchronous one, used here, applies no connect_timeout of its own); with no
//   host left the call fails then. So a hung first host leaves the call's deadline to the
//   others, and a server that stopped costs a call that much, not the whole of its bound.
// - A statement that a working server answers within microseconds (a search) on a connection
//   made before the call waits for its answer no longer than the host's deadline: its host then
//   counts as hung, the connection is dropped, and the caller may run it once more on a new
//   connection, which goes past that host.
// - TCP keepalives (keepalives, keepalives_idle/interval/count) find a connection whose network
//   went silent while it was idle between calls, so that the next call finds it broken and
//   connects again at once rather than wait out its deadline; tcp_user_timeout (the
//   answerLimit) makes the kernel give up on data sent to a silent network within the bound,
//   where TCP would retransmit for many minutes.
// - The server's statement_timeout (the answerLimit, for the session) ends a statement's work
//   on the server once no client waits for it any longer, and a writer's lock_timeout
//   (kLockWaitLimit, for its transaction) bounds its wait for another writer of the same set.
// A connection string that sets any of libpq's own keeps it; statement_timeout is the engine's,
// set on each new connection.
class Connection {
 public:
  // The name the server shows for the connection (pg_stat_activity's application_name) unless
  // the string sets its own.
  static constexpr const char* kApplicationName = "forecast record manager";

  Connection(std::string conninfo, ServerLimits limits,
             std::string applicationName = kApplicationName)
      : conninfo_(std::move(conninfo)),
        limits_(limits),
        applicationName_(std::move(applicationName)) {}
  ~Connection() { Drop(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const ServerLimits& limits() const { return limits_; }

  // Whether a connection is there that is not known to be broken. Reads what has come in on it
  // without waiting, so that a server that closed it (a restart) or a network that keepalives
  // found silent shows here.
  bool Usable();
  // Whether a connection is there at all (one that broke is found by its next statement).
  bool Connected() const { return connection_ != nullptr; }

  // Whether the connection is inside a transaction, as it is between calls only when a call's
  // rollback failed.
  bool InTransaction() const {
    return connection_ != nullptr && PQtransactionStatus(connection_) != PQTRANS_IDLE;
  }

  // Connects afresh (dropping any connection there was) by the deadline, each host within its
  // own deadline, past the hosts found hung since the last connection.
  Outcome Connect(Clock::time_point deadline);

  // How long one host may take to let a connection through, or to answer a quick statement;
  // none when the string's connect_timeout is 0 (the call's deadline alone). Known once a
  // connection has been started.
  std::optional<std::chrono::milliseconds> hostLimit() const { return hostLimit_; }

  // Runs `statement` with `parameters` (prepared first, on this connection's first use of it)
  // and waits for its answer: its result in `result` when given. A COPY FROM STDIN returns once
  // the server is ready for the rows (SendCopy, EndCopy). On a failure the connection is dropped
  // when it is lost or out of time, and lost() tells which.
  // `quickBy`, for a statement a working server answers at once: when its answer has not come
  // by then, its host counts as hung (see above) and the call fails as lost().
  Outcome Run(const format::Statement& statement, std::span<const Parameter> parameters,
              Clock::time_point deadline, Result* result = nullptr,
              Clock::time_point quickBy = Clock::time_point::max());

  // Prepares `statement` on this connection when it is not yet: the server checks it then
  // against the tables it names.
  Outcome Prepare(const format::Statement& statement, Clock::time_point deadline,
                  Clock::time_point quickBy = Clock::time_point::max());

  Outcome SendCopy(std::string_view data, Clock::time_point deadline);
  Outcome EndCopy(Clock::time_point deadline);

  // The connection's socket, to wait for what the server sends unasked (notifications); -1 with
  // no connection.
  int Socket() const { return connection_ == nullptr ? -1 : PQsocket(connection_); }

  // The payloads of the notifications on `channel` that have come in (Usable reads them),
  // oldest first; they are taken.
  std::vector<std::string> TakeNotifications(std::string_view channel);

  // Whether the last failure was the connection going away under it (a server restarted or
  // shut down) or its host found hung: a read may connect again and run once more.
  bool lost() const { return lost_; }

  void Drop();

 private:
  // A host as libpq tries it: its name or address, and its port.
  using Host = std::pair<std::string, std::string>;
  Host CurrentHost() const;
  // Starts the connection again with the options libpq holds now, `gone` taken out of its
  // hosts; false (the connection left as it is) when that would leave no host.
  bool StartWithout(const Host& gone);
  // Sets up a connection just started: its messages and notices.
  void Started();
  // Waits until the socket is ready for `events`; false at the deadline.
  bool Wait(short events, Clock::time_point deadline) const;
  // Waits for the answer of a statement: false with the failure at the deadline or, before it,
  // at `quickBy` (the host then hung).
  bool WaitForAnswer(short events, Clock::time_point deadline, Clock::time_point quickBy,
                     Outcome& failure);
  // Sends what libpq holds, reading what comes meanwhile.
  Outcome Flush(Clock::time_point deadline, Clock::time_point quickBy = Clock::time_point::max());
  // Collects the statement's results until libpq has no more (or, for a COPY FROM, `copyIn`,
  // COPY wants its rows); the first error, if any, else the last result.
  Outcome Collect(Clock::time_point deadline, Result* result, bool copyIn,
                  Clock::time_point quickBy = Clock::time_point::max());
  // The failure for a connection gone (dropped), out of time, or whose host did not answer a
  // quick statement.
  Outcome Lost();
  Outcome OutOfTime();
  Outcome Hung();
  // The failure for an answer the statement cannot have (COPY where none was asked for).
  Outcome OutOfTurn();
  // The failure for an answer longer than any the statement has (a row too long, too many),
  // its connection dropped with all libpq held of it.
  Outcome TooLong();
  Outcome FromResult(const PGresult* result);

  const std::string conninfo_;
  const ServerLimits limits_;
  const std::string applicationName_;
  PGconn* connection_ = nullptr;
  std::set<std::string, std::less<>> prepared_;
  std::set<Host> hung_;  // hosts found hung since the last connection
  std::optional<std::chrono::milliseconds> hostLimit_;
  std::size_t expectedRows_ = 0;  // of the statement in flight
  bool lost_ = false;
};

}  // namespace recordmanager::postgresql
