// A private PostgreSQL server for a test: a fresh cluster in a temporary directory, reached
// through a Unix socket in that directory (and, when asked, a free TCP port of 127.0.0.1),
// stopped and removed with the object; or a streaming standby of another, made from it by
// pg_basebackup. When the tests run as root the server runs as the `postgres` user, since it
// refuses root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "recordmanager/engine/link/link_file.h"
#include "recordmanager/engine/storage_engine.h"

namespace recordmanager::testing {

// The directory that holds initdb, pg_ctl and postgres: `pg_config --bindir` when it holds
// them, else the newest of /usr/lib/postgresql/*/bin that does; "" when none is installed.
std::string PostgresProgramDirectory();

// Writes `link` at `path` as a link file, in place of whatever was there (by rename, as a link
// is written again); throws std::runtime_error when it cannot.
void WriteLinkFile(const std::string& path, const link::Link& link);

// Whether `file`, opened for read-only use on an engine that keeps copies of sets, answers its
// lookups from a copy within `bound` (false at once for a file of another engine).
bool AnswersFromCopyWithin(StorageFile& file, std::chrono::milliseconds bound);

// What a test's server has besides the defaults.
struct PostgresOptions {
  // Lines added to postgresql.conf ("max_connections = 5").
  std::vector<std::string> settings;
  // Files written into the cluster's directory before the server starts, readable by the
  // server alone (a key and certificate for TLS): name, then contents.
  std::vector<std::pair<std::string, std::string>> files;
  // Listen on a free TCP port of 127.0.0.1 too (port()).
  bool tcp = false;
};

class PostgresServer {
 public:
  // Makes the cluster and starts the server from the programs in `programs` (as found by
  // PostgresProgramDirectory()); throws std::runtime_error, with the programs' output, when it
  // cannot, having stopped and removed whatever it had started.
  explicit PostgresServer(const std::string& programs, const PostgresOptions& options = {});
  // A standby of `primary`: a copy of its cluster made by pg_basebackup -R, started, streaming
  // from it and serving reads once this returns.
  static std::unique_ptr<PostgresServer> StandbyOf(const PostgresServer& primary,
                                                   const PostgresOptions& options = {});
  // Stops the server (an immediate shutdown, then SIGKILL if its postmaster is still there)
  // and removes its directory.
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // The libpq connection string of the server's `postgres` database, as its superuser, by its
  // socket; by TCP for a server that listens on it.
  std::string ConnectionString() const;
  std::string TcpConnectionString() const;
  // The TCP port (0 when it listens on none).
  int port() const { return port_; }
  // The temporary directory: the cluster (in data/), the socket and the programs' log.
  const std::string& directory() const { return directory_; }
  // The postmaster's process, as its postmaster.pid names it.
  pid_t pid() const { return pid_; }

  // Runs `sql` (one statement or several) in `database` as the superuser; libpq's message when
  // it fails, "" when it succeeds.
  std::string Execute(const std::string& sql, const std::string& database = "postgres") const;

  // Stops the server (a fast shutdown: its sessions are ended) and starts it again, waiting
  // until it serves; throws std::runtime_error, with the programs' output, when it cannot.
  void Restart();

  // Makes a standby the primary (pg_ctl promote), waiting until it takes writes.
  void Promote();

  // Whether the server is a standby (in recovery).
  bool InRecovery() const;

  // The value of the single field `sql` answers with, in the `postgres` database; throws
  // std::runtime_error when it fails.
  std::string Query(const std::string& sql) const;

  // Kills the postmaster and every process of the server with SIGKILL, as a host that crashed,
  // and waits until they are gone: clients find nothing listening. Restart starts it again.
  void Kill();

  // Stops the postmaster and every process of the server with SIGSTOP, as a host that froze:
  // connections are still accepted by the kernel, and nothing answers. Resume lets them go on.
  // A server paused when the object goes is resumed before it is stopped.
  void Pause();
  void Resume();

 private:
  struct Standby {};
  PostgresServer(const PostgresServer& primary, const PostgresOptions& options, Standby);

  // Makes the temporary directory and picks whom the programs run as.
  void MakeDirectory();
  // Writes the settings and files of `options`, starts the server and waits until it serves;
  // throws std::runtime_error when it cannot.
  void Configure(const PostgresOptions& options);
  void Start();
  // What Stop and the log need when a constructor fails: the log, then everything stopped.
  [[noreturn]] void Abandon(const std::exception& error);
  // Runs `program` of the server's programs with `arguments` (as the `postgres` user when
  // root), its output appended to the log; true when it exited with 0.
  bool Run(const std::string& program, const std::vector<std::string>& arguments) const;
  std::string Log() const;
  void Stop() noexcept;
  // Sends `signal` to the postmaster, then to each of its children.
  void SignalAll(int signal) const;

  std::string programs_;
  std::string directory_;
  pid_t pid_ = 0;
  int port_ = 0;
  bool paused_ = false;
  uid_t uid_ = 0;  // whom the programs run as
  gid_t gid_ = 0;
};

// PgBouncer (the distribution's) in front of a test server, in session mode, on a Unix socket
// in a temporary directory of its own, as the `postgres` user when the tests run as root (it
// refuses root); stopped and removed with the object.
class PostgresPooler {
 public:
  // The program, "" when it is not installed.
  static std::string Program();
  // Starts it before `server`, whose `postgres` database it serves as `postgres` (trusted);
  // throws std::runtime_error, with its log, when it cannot.
  explicit PostgresPooler(const PostgresServer& server);
  ~PostgresPooler();
  PostgresPooler(const PostgresPooler&) = delete;
  PostgresPooler& operator=(const PostgresPooler&) = delete;

  // The libpq connection string of the server's `postgres` database through the pooler.
  std::string ConnectionString() const;
  // Stops it (every client's connection ends) and starts it again, waiting until it serves.
  void Restart();

 private:
  void Start();
  void Stop() noexcept;
  std::string Log() const;

  std::string directory_;
  pid_t pid_ = 0;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace recordmanager::testing
