#include "recordmanager/engine/postgresql/server_connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dossupport/busy_wait.h"

namespace recordmanager::postgresql {

namespace {

// The first line of libpq's message, without its trailing newline. libpq never repeats a
// password, and a link holds none.
std::string FirstLine(const char* message) {
  std::string text = message == nullptr ? "" : message;
  text = text.substr(0, text.find('\n'));
  return text;
}

// The SQLSTATE of a connection's failure as libpq words it with PQERRORS_VERBOSE ("...: FATAL:
// 3D000: database "x" does not exist"): five characters of digits and capitals and a colon after
// the severity, taken out of `message`, which keeps the server's words as libpq's default
// wording has them; "" when the server sent none (it was never reached).
std::string TakeState(std::string& message) {
  for (const char* severity : {"FATAL:  ", "ERROR:  "}) {
    const std::size_t at = message.rfind(severity);
    const std::size_t from = at + std::strlen(severity);
    if (at == std::string::npos || from + 7 > message.size() ||
        message.compare(from + 5, 2, ": ") != 0) {
      continue;
    }
    std::string state = message.substr(from, 5);
    if (std::all_of(state.begin(), state.end(),
                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); })) {
      message.erase(from, 7);
      return state;
    }
  }
  return "";
}

// A list of libpq's connection options ("db1,db2"), split at its commas.
std::vector<std::string> SplitList(const char* list) {
  std::vector<std::string> items;
  std::string_view rest = list;
  for (;;) {
    const std::size_t comma = rest.find(',');
    items.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) {
      return items;
    }
    rest.remove_prefix(comma + 1);
  }
}

// How long each host may take, from the connect_timeout libpq reads (the string's, the
// service's or PGCONNECT_TIMEOUT) as libpq takes it: whole seconds, at least 2, and 0 or less
// for no limit of its own; `fallback` when it is not set.
std::optional<std::chrono::milliseconds> HostLimit(PGconn* connection,
                                                   std::chrono::milliseconds fallback) {
  const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(PQconninfo(connection),
                                                                             &PQconninfoFree);
  for (const PQconninfoOption* option = options.get();
       option != nullptr && option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, "connect_timeout") != 0 || option->val == nullptr ||
        option->val[0] == '\0') {
      continue;
    }
    char* end = nullptr;
    const long seconds = std::strtol(option->val, &end, 10);
    if (end == option->val || *end != '\0') {
      break;  // libpq itself refuses it in a blocking connect; here the fallback stands
    }
    if (seconds <= 0) {
      return std::nullopt;
    }
    return std::chrono::seconds(std::max(2L, seconds));
  }
  return fallback;
}

// The most fields a row of any statement here has.
constexpr int kMostFields = 8;

// Whether every field of every row of `result` is no longer than a record, in rows of at most
// kMostFields fields.
bool FieldsFit(const PGresult* result) {
  const int rows = PQntuples(result);
  const int fields = PQnfields(result);
  if (fields > kMostFields) {
    return false;
  }
  for (int row = 0; row < rows; ++row) {
    for (int field = 0; field < fields; ++field) {
      if (PQgetlength(result, row, field) > static_cast<int>(kRecordLength)) {
        return false;
      }
    }
  }
  return true;
}

// A value of another width gives 0, as does SQL NULL, whose length is 0. Otherwise each byte
// shifts the earlier ones up: 00 00 01 2c comes out as 300.
std::uint64_t ReadBigEndian(const PGresult* result, int row, int column, int bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(PQgetvalue(result, row, column));
  if (PQgetlength(result, row, column) != bytes) {
    return 0;
  }
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value = (value << 8) | data[i];
  }
  return value;
}

std::string BigEndian(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
  return out;
}

}  // namespace

Status StatusFromServer(std::string_view sqlstate) {
  if (sqlstate.empty() || sqlstate.starts_with("08") || sqlstate == "57P01" ||
      sqlstate == "57P02" || sqlstate == "57P03" || sqlstate == "57014" ||
      (sqlstate.starts_with("53") && sqlstate != "53100")) {
    // No answer; a connection failure; a server shutting down or starting up; a statement that
    // ran past its statement_timeout; a server out of a resource for now (its connection table
    // full, its memory): each may be over at the next call.
    return kStatusServerUnreachable;
  }
  if (sqlstate == "3D000" || sqlstate == "42P01" || sqlstate == "3F000") {
    return kStatusFileNotFound;  // no such database, table or schema
  }
  if (sqlstate.starts_with("28") || sqlstate == "42501" || sqlstate == "25006") {
    return kStatusPermissionDenied;
  }
  if (sqlstate == "55P03") {
    return kStatusFileLocked;
  }
  if (sqlstate == "53100") {
    return kStatusDiskFull;
  }
  if (sqlstate == "23505") {
    return kStatusDuplicateKey;
  }
  return kStatusIoError;
}

// The cast to the unsigned type of the same width keeps the bits of a negative number: -2 goes out
// as ff ff ff fe, and ReadInt4 turns it back.
std::string Int4(std::int32_t value) {
  return BigEndian(static_cast<std::uint32_t>(value), 4);
}

std::string Int8(std::int64_t value) {
  return BigEndian(static_cast<std::uint64_t>(value), 8);
}

std::int32_t ReadInt4(const PGresult* result, int row, int column) {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(ReadBigEndian(result, row, column, 4)));
}

std::int64_t ReadInt8(const PGresult* result, int row, int column) {
  return static_cast<std::int64_t>(ReadBigEndian(result, row, column, 8));
}

bool ReadBool(const PGresult* result, int row, int column) {
  return ReadBigEndian(result, row, column, 1) != 0;
}

bool Connection::Usable() {
  if (connection_ == nullptr) {
    return false;
  }
  // A server that shuts down tells each connection so, then closes it: the first read takes
  // what it said, the second finds the end.
  for (int read = 0; read < 2; ++read) {
    if (PQconsumeInput(connection_) == 0 || PQstatus(connection_) != CONNECTION_OK) {
      Drop();
      return false;
    }
  }
  return true;
}

Outcome Connection::Connect(Clock::time_point deadline) {
  Drop();
  lost_ = false;
  const auto seconds = [](std::chrono::milliseconds limit) {
    return std::to_string(std::max<std::int64_t>(1, limit.count() / 1000));
  };
  // The server's statement_timeout, and the kernel's bound on data a silent network never takes.
  const std::string timeout = std::to_string(limits_.answerLimit.count());
  const std::string probe = seconds(limits_.answerLimit);
  // Before the link's string, so that whatever it sets itself stands.
  const char* keywords[] = {"keepalives",
                            "keepalives_idle",
                            "keepalives_interval",
                            "keepalives_count",
                            "tcp_user_timeout",
                            "application_name",
                            "dbname",
                            nullptr};
  const char* values[] = {"1",
                          "30",
                          probe.c_str(),
                          "3",
                          timeout.c_str(),
                          applicationName_.c_str(),
                          conninfo_.c_str(),
                          nullptr};
  connection_ = PQconnectStartParams(keywords, values, 1);
  if (connection_ == nullptr) {
    return Failed(kStatusServerUnreachable, "no memory for a connection to the database server");
  }
  Started();
  hostLimit_ = HostLimit(connection_, limits_.hostLimit);
  // Zero: none of its own.
  const std::chrono::milliseconds perHost = hostLimit_.value_or(std::chrono::milliseconds(0));
  Host host;
  Clock::time_point hostStart{};
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  while (PQstatus(connection_) != CONNECTION_BAD && polling != PGRES_POLLING_OK &&
         polling != PGRES_POLLING_FAILED) {
    if (Host now = CurrentHost(); now != host) {
      host = std::move(now);
      hostStart = Clock::now();
      // A host found hung by this call already is not waited for again.
      if (hung_.contains(host) && StartWithout(host)) {
        host = {};
        polling = PGRES_POLLING_WRITING;
        continue;
      }
    }
    const Clock::time_point hostDeadline =
        perHost.count() > 0 ? std::min(deadline, hostStart + perHost) : deadline;
    if (!Wait(polling == PGRES_POLLING_READING ? POLLIN : POLLOUT, hostDeadline)) {
      if (Clock::now() >= deadline) {
        hung_.clear();
        return OutOfTime();
      }
      // This host hung: the others are tried, and when none is left the call fails now
      // rather than wait on for a server that stopped (a connection it never lets through).
      hung_.insert(host);
      if (!StartWithout(host)) {
        hung_.clear();
        Drop();
        return Failed(kStatusServerUnreachable, "the database server at " + host.first + " port " +
                                                    host.second +
                                                    " did not let the connection through within " +
                                                    std::to_string(perHost.count()) + " ms");
      }
      host = {};
      polling = PGRES_POLLING_WRITING;
      continue;
    }
    polling = PQconnectPoll(connection_);
  }
  hung_.clear();
  if (polling != PGRES_POLLING_OK || PQstatus(connection_) != CONNECTION_OK) {
    std::string message = FirstLine(PQerrorMessage(connection_));
    const bool needsPassword = PQconnectionNeedsPassword(connection_) != 0;
    Drop();
    if (needsPassword) {
      return Failed(kStatusPermissionDenied,
                    "the database server asks for a password, which the password file "
                    "(~/.pgpass or PGPASSFILE) or PGPASSWORD must give");
    }
    const std::string state = TakeState(message);
    return Failed(StatusFromServer(state),
                  "the database server cannot be reached or refused the "
                  "connection: " +
                      message);
  }
  if (PQsetnonblocking(connection_, 1) != 0) {
    return Lost();
  }
  const Parameter parameters[] = {{.bytes = timeout, .binary = false}};
  return Run(format::kStatementTimeout, parameters, deadline);
}

void Connection::Started() {
  // The SQLSTATE of a refused connection comes only in the message.
  PQsetErrorVerbosity(connection_, PQERRORS_VERBOSE);
  // libpq prints the server's notices on standard error by default, the daemon's log; what a
  // server says outside a statement (that it shuts down) shows in the next call's failure.
  PQsetNoticeProcessor(
      connection_, [](void*, const char*) {}, nullptr);
}

Connection::Host Connection::CurrentHost() const {
  const char* host = PQhost(connection_);
  const char* port = PQport(connection_);
  return {host == nullptr ? "" : host, port == nullptr ? "" : port};
}

bool Connection::StartWithout(const Host& gone) {
  const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
      PQconninfo(connection_), &PQconninfoFree);
  if (!options) {
    return false;
  }
  std::vector<std::string> hosts;
  std::vector<std::string> addresses;
  std::vector<std::string> ports;
  std::vector<std::pair<std::string, std::string>> others;
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (option->val == nullptr) {
      continue;
    }
    const std::string_view keyword = option->keyword;
    if (keyword == "host") {
      hosts = SplitList(option->val);
    } else if (keyword == "hostaddr") {
      addresses = SplitList(option->val);
    } else if (keyword == "port") {
      ports = SplitList(option->val);
    } else {
      others.emplace_back(option->keyword, option->val);
    }
  }
  // libpq's rules: the lists name one host an entry, a port list of one entry serves them all.
  const std::size_t count = std::max(hosts.size(), addresses.size());
  if ((!hosts.empty() && hosts.size() != count) ||
      (!addresses.empty() && addresses.size() != count) ||
      (ports.size() > 1 && ports.size() != count)) {
    return false;
  }
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& name = !hosts.empty() && !hosts[i].empty() ? hosts[i]
                              : addresses.empty()                 ? ""
                                                                  : addresses[i];
    const std::string port = ports.empty() ? "" : ports[ports.size() == 1 ? 0 : i];
    if (name != gone.first || (port.empty() ? "5432" : port) != gone.second) {
      kept.push_back(i);
    }
  }
  if (kept.empty() || kept.size() == count) {
    return false;
  }
  const auto joined = [&](const std::vector<std::string>& list) {
    std::string text;
    for (const std::size_t i : kept) {
      text += (text.empty() ? "" : ",") + list[i];
    }
    return text;
  };
  if (!hosts.empty()) {
    others.emplace_back("host", joined(hosts));
  }
  if (!addresses.empty()) {
    others.emplace_back("hostaddr", joined(addresses));
  }
  if (ports.size() == 1) {
    others.emplace_back("port", ports[0]);
  } else if (!ports.empty()) {
    others.emplace_back("port", joined(ports));
  }
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (const auto& [keyword, value] : others) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* next = PQconnectStartParams(keywords.data(), values.data(), 0);
  if (next == nullptr) {
    return false;
  }
  PQfinish(connection_);
  connection_ = next;
  Started();
  return true;
}

std::vector<std::string> Connection::TakeNotifications(std::string_view channel) {
  std::vector<std::string> payloads;
  if (connection_ == nullptr) {
    return payloads;
  }
  while (PGnotify* notified = PQnotifies(connection_)) {
    if (channel == notified->relname) {
      payloads.emplace_back(notified->extra);
    }
    PQfreemem(notified);
  }
  return payloads;
}

void Connection::Drop() {
  if (connection_ != nullptr) {
    PQfinish(connection_);
    connection_ = nullptr;
  }
  // Prepared statements live in the server's session. A name kept past it would make Run skip the
  // prepare on the next connection, and the server would not know the statement.
  prepared_.clear();
}

bool Connection::Wait(short events, Clock::time_point deadline) const {
  for (;;) {
    // Rounded up, so that 0.4 ms left still polls for 1 ms and 0 or less means that the deadline
    // has truly come.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return false;
    }
    pollfd descriptor{.fd = PQsocket(connection_), .events = events, .revents = 0};
    if (descriptor.fd < 0) {
      return true;  // libpq finds the connection broken at its next call
    }
    // The cap keeps the value within poll's int. A poll that ends with nothing ready, or is
    // interrupted by a signal, goes round to measure the time left again.
    const int ready = ::poll(&descriptor, 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (ready > 0) {
      return true;
    }
    if (ready < 0 && errno != EINTR) {
      return true;
    }
  }
}

Outcome Connection::Lost() {
  std::string message = connection_ == nullptr ? "" : FirstLine(PQerrorMessage(connection_));
  TakeState(message);
  Drop();
  lost_ = true;
  return Failed(kStatusServerUnreachable, "the connection to the database server was lost" +
                                              (message.empty() ? std::string() : ": " + message));
}

bool Connection::WaitForAnswer(short events, Clock::time_point deadline, Clock::time_point quickBy,
                               Outcome& failure) {
  if (Wait(events, std::min(deadline, quickBy))) {
    return true;
  }
  failure = Clock::now() < deadline ? Hung() : OutOfTime();
  return false;
}

Outcome Connection::Hung() {
  const Host host = CurrentHost();
  hung_.insert(host);
  Drop();
  lost_ = true;
  return Failed(kStatusServerUnreachable,
                "the database server at " + host.first + " port " + host.second +
                    " did not answer within " +
                    std::to_string(hostLimit_.value_or(limits_.hostLimit).count()) + " ms");
}

Outcome Connection::TooLong() {
  Drop();
  lost_ = false;
  return Failed(kStatusFileCorrupt,
                "the database server's answer is longer than the set's definition allows");
}

Outcome Connection::OutOfTurn() {
  Drop();
  lost_ = false;
  return Failed(kStatusIoError,
                "the database server answered out of turn (COPY where the statement has none)");
}

Outcome Connection::OutOfTime() {
  // The answer may still be on its way, and on a kept connection it would be read as that of the
  // next statement. lost_ stays false, so this does not count as a lost connection to retry.
  Drop();
  lost_ = false;
  return Failed(kStatusServerUnreachable, "the database server did not answer within " +
                                              std::to_string(limits_.answerLimit.count()) + " ms");
}

Outcome Connection::FromResult(const PGresult* result) {
  const ExecStatusType status = PQresultStatus(result);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_SINGLE_TUPLE ||
      status == PGRES_COPY_IN) {
    return {};
  }
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const Status mapped = StatusFromServer(state == nullptr ? "" : state);
  if (mapped == kStatusServerUnreachable &&
      (PQstatus(connection_) != CONNECTION_OK || state == nullptr ||
       std::string_view(state) != "57014")) {
    // Broken, or the server going away: this connection will not serve again. (A statement
    // past its statement_timeout leaves the connection as it was.)
    return Lost();
  }
  const std::string said =
      "the database server says: " +
      (primary == nullptr ? FirstLine(PQresultErrorMessage(result)) : std::string(primary));
  if (state != nullptr && std::string_view(state) == "25006") {
    // A write on a standby (or under default_transaction_read_only): a refused write.
    return Failed(mapped,
                  "the database server takes no writes (a standby, or read-only by its "
                  "settings); writes go to the primary, which a link with "
                  "target_session_attrs=read-write finds; " +
                      said);
  }
  return Failed(mapped, said);
}

Outcome Connection::Flush(Clock::time_point deadline, Clock::time_point quickBy) {
  for (;;) {
    const int flushed = PQflush(connection_);
    if (flushed == 0) {
      return {};
    }
    if (flushed < 0) {
      return Lost();
    }
    if (Outcome failure; !WaitForAnswer(POLLIN | POLLOUT, deadline, quickBy, failure)) {
      return failure;
    }
    if (PQconsumeInput(connection_) == 0) {
      return Lost();
    }
  }
}

Outcome Connection::Collect(Clock::time_point deadline, Result* result, bool copyIn,
                            Clock::time_point quickBy) {
  Outcome outcome;
  bool failed = false;
  bool spun = false;
  std::size_t rows = 0;  // taken one at a time
  for (;;) {
    // libpq hands over results without waiting while the server sends them, and in a COPY
    // state it hands the same one over and over: the deadline holds here too.
    if (Clock::now() >= deadline) {
      return OutOfTime();
    }
    while (PQisBusy(connection_) != 0) {
      if (!spun) {
        spun = true;
        bool broken = false;
        const bool answered = dossupport::SpinFor(dossupport::kAnswerSpin, deadline, [&] {
          broken = PQconsumeInput(connection_) == 0;
          return broken || PQisBusy(connection_) == 0;
        });
        if (broken) {
          return Lost();
        }
        if (answered) {
          break;
        }
      }
      if (Outcome failure; !WaitForAnswer(POLLIN, deadline, quickBy, failure)) {
        return failure;
      }
      if (PQconsumeInput(connection_) == 0) {
        return Lost();
      }
    }
    Result next(PQgetResult(connection_));
    if (!next) {
      break;
    }
    ExecStatusType status = PQresultStatus(next.get());
    if (status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH ||
        (status == PGRES_COPY_IN && (!copyIn || failed))) {
      // No statement here asks for COPY data, and only a COPY FROM, and only before a failure,
      // takes it: a server that goes on so is not answering what was asked.
      return OutOfTurn();
    }
    if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
      // Each row is looked at as soon as libpq has it: one longer than a record, or one more
      // than the statement has, ends the connection, so that nothing more of it is read.
      rows += status == PGRES_SINGLE_TUPLE ? 1 : static_cast<std::size_t>(PQntuples(next.get()));
      if (rows > expectedRows_ || !FieldsFit(next.get())) {
        return TooLong();
      }
      if (status == PGRES_TUPLES_OK && rows > 0 && PQntuples(next.get()) == 0) {
        continue;  // the end of the rows taken one at a time: the row stays the result
      }
      status = PGRES_TUPLES_OK;
    }
    if (!failed) {
      outcome = FromResult(next.get());
      failed = !outcome.ok();
      if (connection_ == nullptr) {
        return outcome;  // lost
      }
    }
    if (status == PGRES_COPY_IN) {
      return outcome;
    }
    if (result != nullptr && !failed) {
      *result = std::move(next);
    }
  }
  if (PQstatus(connection_) != CONNECTION_OK) {
    return Lost();
  }
  return outcome;
}

Outcome Connection::Prepare(const format::Statement& statement, Clock::time_point deadline,
                            Clock::time_point quickBy) {
  if (connection_ == nullptr) {
    return Lost();
  }
  lost_ = false;
  if (prepared_.contains(statement.name)) {
    return {};
  }
  expectedRows_ = 0;
  const auto& types = statement.types;
  if (PQsendPrepare(connection_, statement.name, statement.sql.c_str(),
                    static_cast<int>(types.size()), types.data()) == 0) {
    return Lost();
  }
  if (Outcome sent = Flush(deadline, quickBy); !sent.ok()) {
    return sent;
  }
  if (Outcome prepared = Collect(deadline, nullptr, false, quickBy); !prepared.ok()) {
    return prepared;
  }
  prepared_.insert(statement.name);
  return {};
}

Outcome Connection::Run(const format::Statement& statement, std::span<const Parameter> parameters,
                        Clock::time_point deadline, Result* result, Clock::time_point quickBy) {
  if (Outcome prepared = Prepare(statement, deadline, quickBy); !prepared.ok()) {
    return prepared;
  }
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const Parameter& parameter : parameters) {
    values.push_back(parameter.bytes.data());
    lengths.push_back(static_cast<int>(parameter.bytes.size()));
    formats.push_back(parameter.binary ? 1 : 0);
  }
  expectedRows_ = statement.rows;
  if (PQsendQueryPrepared(connection_, statement.name, static_cast<int>(parameters.size()),
                          values.data(), lengths.data(), formats.data(), 1) == 0) {
    return Lost();
  }
  // A statement of one row takes its answer a row at a time: a second row is refused as it
  // comes, before libpq gathers more of them.
  if (statement.rows == 1 && PQsetSingleRowMode(connection_) == 0) {
    return Lost();
  }
  if (Outcome sent = Flush(deadline, quickBy); !sent.ok()) {
    return sent;
  }
  return Collect(deadline, result, statement.sql.starts_with("COPY "), quickBy);
}

Outcome Connection::SendCopy(std::string_view data, Clock::time_point deadline) {
  for (;;) {
    // 0 means that nothing was queued, so the whole of `data` is offered again after the wait.
    // Once it is queued, Flush sends it before the next piece, which keeps libpq's buffer from
    // growing with the load.
    const int put = PQputCopyData(connection_, data.data(), static_cast<int>(data.size()));
    if (put < 0) {
      return Lost();
    }
    if (put == 1) {
      return Flush(deadline);
    }
    if (!Wait(POLLOUT, deadline)) {
      return OutOfTime();
    }
  }
}

Outcome Connection::EndCopy(Clock::time_point deadline) {
  for (;;) {
    const int put = PQputCopyEnd(connection_, nullptr);
    if (put < 0) {
      return Lost();
    }
    if (put == 1) {
      break;
    }
    if (!Wait(POLLOUT, deadline)) {
      return OutOfTime();
    }
  }
  if (Outcome sent = Flush(deadline); !sent.ok()) {
    return sent;
  }
  return Collect(deadline, nullptr, false);
}

}  // namespace recordmanager::postgresql
