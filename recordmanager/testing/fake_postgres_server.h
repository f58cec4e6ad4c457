// A fake PostgreSQL server for tests of what a server may send that a real one does not: it
// speaks the protocol's start-up (no authentication) and extended queries (Parse, Bind,
// Describe, Execute, Sync, COPY FROM STDIN), and answers each statement as the test's script
// says, so that a test can plant a fault (an answer in the wrong state, one that never comes, a
// row of any size) where a real server would behave. It listens on a Unix socket in a temporary
// directory, or on a free TCP port of 127.0.0.1; each connection is served on a thread of its
// own, and everything is stopped with the object. Inside a transaction that a statement failed,
// it refuses every statement but the transaction's end, as a real server does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "recordmanager/contract/contract.h"

namespace recordmanager::testing {

// The protocol's messages as the server sends them, for scripts to build answers of.
namespace wire {
// A message of type `type` with `body`, its length in front.
std::string Message(char type, std::string_view body);
std::string Int16(std::uint16_t value);
std::string Int32(std::uint32_t value);
// RowDescription of `columns` columns of type `type` (an OID; bytea is 17), binary.
std::string RowDescription(std::size_t columns, std::uint32_t type = 17);
// A DataRow of `fields` (each given in full).
std::string DataRow(const std::vector<std::string>& fields);
std::string CommandComplete(std::string_view tag);
std::string NoData();
std::string ErrorResponse(std::string_view sqlstate, std::string_view message);
// The server's answer that it takes COPY data (CopyInResponse) or sends it (CopyOutResponse).
std::string CopyInResponse(std::size_t columns);
std::string CopyOutResponse(std::size_t columns);
}  // namespace wire

// What the server does with one statement the client runs.
struct FakeAnswer {
  // What Describe and Execute answer, together: a RowDescription (or NoData), DataRows and a
  // CommandComplete, or an ErrorResponse, or anything else.
  std::string answer;
  // After `answer`, this many bytes more of 'x': the rest of a message whose length `answer`
  // announced, sent in pieces so that a test can send a row of any size without holding it.
  std::uint64_t padding = 0;
  // The statement is a COPY FROM STDIN: the server then takes CopyData until CopyDone, and
  // answers that with `copied`.
  bool copy = false;
  std::string copied;
  // How long the server waits before it answers; forever when `silent`.
  std::chrono::milliseconds delay{0};
  bool silent = false;
};

// A statement as the client ran it: its text and its parameters as bound.
struct FakeStatement {
  std::string sql;
  std::vector<std::string> parameters;
};

class FakePostgresServer {
 public:
  // Answers a statement; the default answer (below) when it returns false.
  using Script = std::function<bool(const FakeStatement& statement, FakeAnswer& answer)>;

  enum class Listen { kUnixSocket, kTcp };
  // Throws std::runtime_error when it cannot listen.
  explicit FakePostgresServer(Script script, Listen listen = Listen::kUnixSocket);
  ~FakePostgresServer();
  FakePostgresServer(const FakePostgresServer&) = delete;
  FakePostgresServer& operator=(const FakePostgresServer&) = delete;

  // The libpq connection string of the server.
  std::string ConnectionString() const;
  // The statements run so far, on every connection, in order.
  std::vector<std::string> Statements() const;

  // The default answer of a statement: for a SELECT one row of one text field and "SELECT 1";
  // for anything else NoData and a CommandComplete of the statement's first word.
  static FakeAnswer Default(const FakeStatement& statement);

  // A script that serves one forecast set of `records` (sorted by key) as the engine reads it:
  // the set's row, searches and counts; `then` is asked first.
  static Script ForecastSet(std::vector<Record> records, Script then = nullptr);

 private:
  void Accept();
  void Serve(int socket);
  bool Send(int socket, std::string_view bytes);

  Script script_;
  std::string directory_;
  int port_ = 0;  // on TCP
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // written at the end, to wake every wait
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> statements_;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace recordmanager::testing
