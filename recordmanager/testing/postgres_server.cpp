/*
 * Runs throwaway PostgreSQL servers, and a PgBouncer in front of one, each in a temporary
 * directory of its own that holds its configuration, socket and logs and is removed at the end. A
 * server is built in a fixed order: directory, cluster (by initdb, or by pg_basebackup for a
 * standby), configuration, start. The programs go through RunAs, which gives up root for the
 * postgres user, since PostgreSQL refuses to run as root. Both servers detach from the tests, so
 * their pids are read from their pid files, and signals are sent by those pids. A constructor that
 * fails collects the logs before it cleans up and throws.
 */
#include "recordmanager/testing/postgres_server.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "recordmanager/engine/postgresql/postgres_file.h"

namespace recordmanager::testing {
namespace {

bool HoldsServerPrograms(const std::string& directory) {
  for (const char* program : {"initdb", "pg_ctl", "postgres"}) {
    if (::access((directory + "/" + program).c_str(), X_OK) != 0) {
      return false;
    }
  }
  return true;
}

// Runs the pg_config on the PATH through a shell. When there is none, the shell's complaint goes
// to /dev/null and the result is empty.
std::string PgConfigBinDir() {
  FILE* pipe = ::popen("pg_config --bindir 2>/dev/null", "r");
  if (pipe == nullptr) {
    return "";
  }
  std::string output;
  char buffer[256];
  // fgets hands over at most 255 characters at a time, so a longer line is put together from
  // pieces.
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
    output += buffer;
  }
  ::pclose(pipe);
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) {
    output.pop_back();
  }
  return output;
}

// The process a pid file names on its first line; 0 when there is none.
pid_t PidInFile(const std::string& path) {
  std::ifstream in(path);
  long pid = 0;
  // kill() takes 0 and negative numbers for process groups, so such a number must not leave here
  // as a pid. A missing, empty or unreadable file also gives 0.
  if (!(in >> pid) || pid <= 0) {
    return 0;
  }
  return static_cast<pid_t>(pid);
}

// Waits (up to 10 seconds) until process `pid` is gone.
void WaitUntilGone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // An ended process keeps its /proc entry until its parent has reaped it, so gone here means
  // reaped as well. Running out of time is not reported: the caller goes on as if the process were
  // gone.
  while (::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The first line of the cluster's postmaster.pid; 0 when there is none.
pid_t PostmasterPid(const std::string& dataDirectory) {
  return PidInFile(dataDirectory + "/postmaster.pid");
}

// The processes whose parent is `parent`, as /proc lists them.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // A process may end between the listing and this read; its text is then empty, has no ')' and
    // is passed over.
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...: the command may hold spaces and parentheses, its last ')' not.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    // For "77 (a) b) S 12 ..." the text after the last ')' is " S 12 ...", which gives state S and
    // parent 12.
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (fields >> state >> ppid && ppid == parent) {
      children.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return children;
}

// Runs `path` with `arguments` in `directory` as `uid` and `gid` (when they are not the
// process's own), standard input /dev/null, its output appended to `directory`/programs.log;
// true when it exited with 0.
bool RunAs(const std::string& path, const std::vector<std::string>& arguments,
           const std::string& directory, uid_t uid, gid_t gid) {
  std::vector<std::string> words{path};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // The pointers lead into the strings of `words`, which must not change from here on. The array
  // is built before the fork because allocating memory in the child is not safe when the process
  // has other threads.
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  const std::string logPath = directory + "/programs.log";
  // Opened before the child changes its user, so that user needs no right to open the log. The
  // close-on-exec flag does not pass to the copies dup2 makes, so the program keeps just its
  // standard streams.
  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log < 0 || input < 0) {
    if (log >= 0) {
      ::close(log);
    }
    if (input >= 0) {
      ::close(input);
    }
    return false;
  }
  // In the child the groups and the gid are changed before the uid, because setuid gives away the
  // right to change them.
  const bool asOtherUser = ::geteuid() != uid;
  const pid_t child = ::fork();
  if (child == 0) {
    // Only calls that are safe between fork and exec.
    if (::dup2(input, 0) < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0 ||
        (asOtherUser &&
         (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ||
        ::chdir(directory.c_str()) != 0) {
      ::_exit(126);
    }
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(log);
  ::close(input);
  if (child < 0) {
    return false;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    // A signal that interrupts the wait is no result; the child is still to be reaped, so the wait
    // is repeated.
    if (errno != EINTR) {
      return false;
    }
  }
  // A child that could not be set up (126) or whose program could not be executed (127) gives
  // false, as does a program that fails by itself or dies of a signal.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A fresh directory for a server program, given to the `postgres` user when the tests run as
// root (`uid` and `gid` then name it; they are left as they are otherwise); throws when it
// cannot be made.
std::string MakeServerDirectory(uid_t& uid, gid_t& gid) {
  std::string pattern = "/tmp/pg-XXXXXX";  // short: the socket's path has a small limit
  // mkdtemp replaces the X's in place, so from here on `pattern` is the name of the directory
  // made.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  if (uid == 0) {
    const passwd* user = ::getpwnam("postgres");
    if (user == nullptr || ::chown(pattern.c_str(), user->pw_uid, user->pw_gid) != 0) {
      // No object owns the directory yet, so it has to be removed here before throwing.
      std::error_code ignored;
      std::filesystem::remove_all(pattern, ignored);
      throw std::runtime_error(user == nullptr
                                   ? "the tests run as root and there is no postgres user"
                                   : "cannot give " + pattern + " to postgres");
    }
    uid = user->pw_uid;
    gid = user->pw_gid;
  }
  return pattern;
}

// A TCP port of 127.0.0.1 that nothing listens on now, as the kernel picks one.
int FreePort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  // The address still has port 0, which asks the kernel to choose a port at bind; getsockname then
  // tells which one it chose.
  if (probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (probe >= 0) {
    ::close(probe);
  }
  if (port == 0) {
    throw std::runtime_error("no free TCP port");
  }
  return port;
}

}  // namespace

void WriteLinkFile(const std::string& path, const link::Link& link) {
  // Written under another name and then renamed, because a rename replaces the old file in one
  // step: a reader that opens `path` meanwhile finds the old file or the new one, not one being
  // written. The inner block closes the stream before the rename.
  const std::string written = path + ".new";
  {
    std::ofstream out(written, std::ios::binary | std::ios::trunc);
    out << link::LinkText(link);
    if (!out) {
      throw std::runtime_error("cannot write " + written);
    }
  }
  if (::rename(written.c_str(), path.c_str()) != 0) {
    throw std::runtime_error("cannot rename " + written + " to " + path);
  }
}

bool AnswersFromCopyWithin(StorageFile& file, std::chrono::milliseconds bound) {
  // Null for a file of another engine, which then gives false at once without waiting.
  const auto* linked = dynamic_cast<const postgresql::PostgresFile*>(&file);
  const auto until = std::chrono::steady_clock::now() + bound;
  // The state is looked at before the clock, so even a bound of zero gets one look.
  while (linked != nullptr && !linked->AnswersFromCopy()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return linked != nullptr;
}

std::string PostgresProgramDirectory() {
  std::string configured = PgConfigBinDir();
  if (!configured.empty() && HoldsServerPrograms(configured)) {
    return configured;
  }
  // pg_config belongs to the client library's package, whose version may differ from the
  // server's: look through the versions installed, the newest first.
  std::string best;
  long bestVersion = -1;
  std::error_code error;
  // With the error code given, a missing directory makes an empty loop instead of an exception,
  // and the result stays empty.
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
    const std::string name = entry.path().filename().string();
    char* end = nullptr;
    const long version = std::strtol(name.c_str(), &end, 10);
    const std::string bin = entry.path().string() + "/bin";
    // The whole name must be a number: "16" is taken, while "9.6" stops at the dot and is passed
    // over. Comparing numbers puts 16 above 9, which comparing the names as text would not. The
    // programs are looked for last, as that goes to the disk.
    if (end != name.c_str() && *end == '\0' && version > bestVersion && HoldsServerPrograms(bin)) {
      best = bin;
      bestVersion = version;
    }
  }
  return best;
}

PostgresServer::PostgresServer(const std::string& programs, const PostgresOptions& options)
    : programs_(programs), uid_(::geteuid()), gid_(::getegid()) {
  // Outside the try: when this throws, it has left no directory to clean up.
  MakeDirectory();
  try {
    const std::string data = directory_ + "/data";
    // Trust authentication lets the connection strings here do without a password.
    if (!Run("initdb", {"-D", data, "-U", "postgres", "-A", "trust", "-E", "UTF8", "--no-locale",
                        "--no-sync"})) {
      throw std::runtime_error("initdb failed");
    }
    Configure(options);
    Start();
  } catch (const std::exception& error) {
    // The destructor does not run for an object whose constructor throws, so Abandon has to stop
    // the server and remove the directory.
    Abandon(error);
  }
}

// The primary must be running, since its cluster is copied through a connection to it. The standby
// uses the primary's programs, but has its own directory, and its own port when it listens on TCP.
PostgresServer::PostgresServer(const PostgresServer& primary, const PostgresOptions& options,
                               Standby)
    : programs_(primary.programs_), uid_(::geteuid()), gid_(::getegid()) {
  MakeDirectory();
  try {
    // A copy of the primary's cluster that streams from it (-R writes standby.signal and the
    // primary's connection string), its log sent along while the copy is taken.
    if (!Run("pg_basebackup", {"-D", directory_ + "/data", "-R", "-X", "stream", "-c", "fast",
                               "--no-sync", "-d", primary.ConnectionString()})) {
      throw std::runtime_error("pg_basebackup failed");
    }
    Configure(options);
    Start();
  } catch (const std::exception& error) {
    Abandon(error);
  }
}

std::unique_ptr<PostgresServer> PostgresServer::StandbyOf(const PostgresServer& primary,
                                                          const PostgresOptions& options) {
  // The Standby tag picks the constructor that copies the primary instead of running initdb.
  return std::unique_ptr<PostgresServer>(new PostgresServer(primary, options, Standby{}));
}

void PostgresServer::MakeDirectory() {
  directory_ = MakeServerDirectory(uid_, gid_);
}

// Needs the data directory to exist and must come before Start, as the server reads these settings
// when it starts.
void PostgresServer::Configure(const PostgresOptions& options) {
  const std::string data = directory_ + "/data";
  // Without TCP the port merely names the socket file, and each server has its socket in its own
  // directory, so several can use 5432 side by side.
  if (options.tcp) {
    port_ = FreePort();
  }
  std::ofstream conf(data + "/postgresql.conf", std::ios::app);
  // Later lines win: a standby's copy of its primary's settings is overridden here.
  conf << "\nlisten_addresses = '" << (options.tcp ? "127.0.0.1" : "") << "'\n"
       << "unix_socket_directories = '" << directory_ << "'\n"
       << "port = " << (options.tcp ? port_ : 5432) << "\n"
       << "fsync = off\n"
       << "shared_buffers = 16MB\n";
  // These follow the settings above and so can override them too.
  for (const std::string& setting : options.settings) {
    conf << setting << "\n";
  }
  if (!conf) {
    throw std::runtime_error("cannot write postgresql.conf");
  }
  for (const auto& [name, contents] : options.files) {
    const std::string path = data + "/" + name;
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << contents;
      if (!out) {
        throw std::runtime_error("cannot write " + path);
      }
    }
    // The file was made by the tests' user, perhaps root, and the server must be able to read it
    // as its own. The mode matters for a private key, which PostgreSQL refuses when others have
    // access to it.
    if (::chmod(path.c_str(), 0600) != 0 || ::chown(path.c_str(), uid_, gid_) != 0) {
      throw std::runtime_error("cannot give " + path + " to the server");
    }
  }
}

void PostgresServer::Start() {
  const std::string data = directory_ + "/data";
  // With -w, pg_ctl returns once the server is ready or 60 seconds have passed. The server's own
  // output goes to server.log, apart from that of the programs.
  if (!Run("pg_ctl", {"start", "-D", data, "-w", "-t", "60", "-l", directory_ + "/server.log"})) {
    throw std::runtime_error("pg_ctl start failed");
  }
  // pg_ctl starts the postmaster detached, so it is no child of the tests and its pid has to come
  // from its file. SignalAll and Kill depend on it.
  pid_ = PostmasterPid(data);
  if (pid_ == 0) {
    throw std::runtime_error("the server left no postmaster.pid");
  }
  if (PQping(ConnectionString().c_str()) != PQPING_OK) {
    throw std::runtime_error("the server does not answer on its socket");
  }
}

void PostgresServer::Abandon(const std::exception& error) {
  // Read before Stop, which removes the directory with the logs in it.
  const std::string log = Log();
  Stop();
  throw std::runtime_error(std::string("PostgreSQL server: ") + error.what() + "\n" + log);
}

PostgresServer::~PostgresServer() {
  Stop();
}

// Returns the error's text, so an empty string means success. Rows a statement gives are dropped;
// Query is there to read a value.
std::string PostgresServer::Execute(const std::string& sql, const std::string& database) const {
  // ConnectionString already names a database; libpq lets the later dbname win.
  PGconn* connection = PQconnectdb((ConnectionString() + " dbname='" + database + "'").c_str());
  std::string error;
  if (PQstatus(connection) != CONNECTION_OK) {
    error = PQerrorMessage(connection);
  } else {
    PGresult* result = PQexec(connection, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      error = PQerrorMessage(connection);
      if (error.empty()) {
        error = "the statement failed";
      }
    }
    PQclear(result);
  }
  // Needed for a failed connection too, as libpq allocates the object either way.
  PQfinish(connection);
  return error;
}

void PostgresServer::Restart() {
  // A stopped postmaster cannot act on the shutdown request, and pg_ctl would wait for it in vain.
  Resume();
  const std::string data = directory_ + "/data";
  // A fast shutdown disconnects the clients instead of waiting for them to leave.
  if (!Run("pg_ctl", {"restart", "-D", data, "-m", "fast", "-w", "-t", "60", "-l",
                      directory_ + "/server.log"})) {
    throw std::runtime_error("pg_ctl restart failed\n" + Log());
  }
  // The restarted server is a new process, and signals sent to the old pid would miss it.
  pid_ = PostmasterPid(data);
  if (pid_ == 0 || PQping(ConnectionString().c_str()) != PQPING_OK) {
    throw std::runtime_error("the restarted server does not answer\n" + Log());
  }
}

void PostgresServer::Promote() {
  // With -w this returns once the promotion is complete. The postmaster stays the same process, so
  // pid_ remains right.
  if (!Run("pg_ctl", {"promote", "-D", directory_ + "/data", "-w", "-t", "60"})) {
    throw std::runtime_error("pg_ctl promote failed\n" + Log());
  }
}

bool PostgresServer::InRecovery() const {
  // The server sends a boolean as the text "t" or "f".
  return Query("SELECT pg_is_in_recovery()") == "t";
}

std::string PostgresServer::Query(const std::string& sql) const {
  PGconn* connection = PQconnectdb(ConnectionString().c_str());
  std::string value;
  std::string error;
  if (PQstatus(connection) != CONNECTION_OK) {
    error = PQerrorMessage(connection);
  } else {
    PGresult* result = PQexec(connection, sql.c_str());
    // Exactly one row of one column is accepted. A NULL comes back as an empty string, the same as
    // an empty text.
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1 &&
        PQnfields(result) == 1) {
      value = PQgetvalue(result, 0, 0);
    } else {
      error = PQerrorMessage(connection);
      if (error.empty()) {
        // A statement that succeeded with, say, two rows leaves libpq without a message, so it
        // gets one here and still throws.
        error = "not one value";
      }
    }
    PQclear(result);
  }
  PQfinish(connection);
  if (!error.empty()) {
    // Thrown only now, when the result and the connection have been released.
    throw std::runtime_error(sql + ": " + error);
  }
  return value;
}

void PostgresServer::SignalAll(int signal) const {
  ::kill(pid_, signal);
  // The children are listed after the postmaster has been signalled, so one it started just before
  // is still found. The backends are direct children of the postmaster, so one level is enough.
  for (const pid_t child : ChildrenOf(pid_)) {
    ::kill(child, signal);
  }
}

void PostgresServer::Kill() {
  // SIGKILL would end stopped processes as well; resuming first clears paused_, so that a later
  // Restart or Stop sends no SIGCONT to pids that are gone.
  Resume();
  // The children are listed first: once the postmaster is gone they are another's.
  std::vector<pid_t> processes = ChildrenOf(pid_);
  processes.push_back(pid_);
  for (const pid_t process : processes) {
    ::kill(process, SIGKILL);
  }
  // A new postmaster refuses the cluster while a process of the old one is still there (its
  // pid file names a live process, or its shared memory is still attached).
  for (const pid_t process : processes) {
    WaitUntilGone(process);
  }
}

// To its clients a paused server hangs rather than fails: the kernel keeps its sockets open, but
// nothing answers on them.
void PostgresServer::Pause() {
  // The postmaster first, so that it starts no process that would miss the signal.
  SignalAll(SIGSTOP);
  paused_ = true;
}

void PostgresServer::Resume() {
  if (paused_) {
    SignalAll(SIGCONT);
    paused_ = false;
  }
}

// A host that is a directory makes libpq use the Unix socket in it, whose file is named after the
// port: .s.PGSQL.5432 when port_ is 0, .s.PGSQL.40001 when TCP was asked for and port 40001 was
// found.
std::string PostgresServer::ConnectionString() const {
  return "host='" + directory_ + "' port=" + std::to_string(port_ == 0 ? 5432 : port_) +
         " user=postgres dbname=postgres";
}

// Of use only for a server configured with `tcp`, as that is what gives port_ its value.
std::string PostgresServer::TcpConnectionString() const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=postgres";
}

bool PostgresServer::Run(const std::string& program,
                         const std::vector<std::string>& arguments) const {
  return RunAs(programs_ + "/" + program, arguments, directory_, uid_, gid_);
}

std::string PostgresServer::Log() const {
  std::ostringstream text;
  for (const char* name : {"/programs.log", "/server.log"}) {
    std::ifstream in(directory_ + name);
    text << in.rdbuf();
  }
  return text.str();
}

void PostgresServer::Stop() noexcept {
  // Woken first, because a stopped postmaster could not act on pg_ctl's request.
  if (pid_ != 0 && paused_) {
    SignalAll(SIGCONT);
    paused_ = false;
  }
  const std::string data = directory_ + "/data";
  // Taken from the file rather than from pid_, which is not yet set when Start fails after the
  // postmaster has come up.
  const pid_t running = PostmasterPid(data);
  if (running != 0) {
    // An immediate shutdown skips the final checkpoint, which costs nothing here: the cluster is
    // deleted right after.
    Run("pg_ctl", {"stop", "-D", data, "-m", "immediate", "-w", "-t", "30"});
    // The postmaster removes its postmaster.pid as it ends: still there, pg_ctl could not stop
    // it, so it is killed (its backends end when they see it gone).
    if (PostmasterPid(data) == running) {
      ::kill(running, SIGKILL);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

// Empty when PgBouncer is not installed at this path, so that a caller can tell before making a
// pooler.
std::string PostgresPooler::Program() {
  const char* path = "/usr/sbin/pgbouncer";
  return ::access(path, X_OK) == 0 ? path : "";
}

PostgresPooler::PostgresPooler(const PostgresServer& server)
    : uid_(::geteuid()), gid_(::getegid()) {
  directory_ = MakeServerDirectory(uid_, gid_);
  try {
    std::ofstream users(directory_ + "/users.txt");
    // Trust authentication asks for no password, but PgBouncer still has to find the user's name
    // in this file.
    users << "\"postgres\" \"\"\n";
    std::ofstream conf(directory_ + "/pgbouncer.ini");
    // The pooler reaches the server by its socket on port 5432, so the server must be one made
    // without TCP. The empty listen_addr keeps the pooler off TCP as well, and 6432 just names its
    // socket. In session mode a client keeps its server connection until it disconnects.
    conf << "[databases]\n"
         << "postgres = host=" << server.directory() << " port=5432 dbname=postgres\n"
         << "[pgbouncer]\n"
         << "listen_addr =\n"
         << "listen_port = 6432\n"
         << "unix_socket_dir = " << directory_ << "\n"
         << "auth_type = trust\n"
         << "auth_file = " << directory_ << "/users.txt\n"
         << "pool_mode = session\n"
         << "logfile = " << directory_ << "/pgbouncer.log\n"
         << "pidfile = " << directory_ << "/pgbouncer.pid\n";
    if (!users || !conf) {
      throw std::runtime_error("cannot write the pooler's configuration");
    }
    // Closing writes out what is still buffered, which has to be in the files before PgBouncer
    // reads them.
    users.close();
    conf.close();
    for (const char* name : {"/users.txt", "/pgbouncer.ini"}) {
      if (::chown((directory_ + name).c_str(), uid_, gid_) != 0) {
        throw std::runtime_error("cannot give the pooler's configuration to its user");
      }
    }
    Start();
  } catch (const std::exception& error) {
    // The log goes with the directory, so it is read first. The destructor will not run after this
    // throw, which is why the cleanup is repeated here.
    const std::string log = Log();
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
    throw std::runtime_error(std::string("PgBouncer: ") + error.what() + "\n" + log);
  }
}

PostgresPooler::~PostgresPooler() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string PostgresPooler::ConnectionString() const {
  return "host=" + directory_ + " port=6432 user=postgres dbname=postgres";
}

void PostgresPooler::Start() {
  // With -d the program that was started exits once it has gone into the background, so success
  // here does not yet mean that it serves.
  if (!RunAs(Program(), {"-d", directory_ + "/pgbouncer.ini"}, directory_, uid_, gid_)) {
    throw std::runtime_error("pgbouncer did not start");
  }
  // It forks into the background: serving once its pid file is there and it answers.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::string pidFile = directory_ + "/pgbouncer.pid";
  while (PidInFile(pidFile) == 0 || PQping(ConnectionString().c_str()) != PQPING_OK) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("pgbouncer does not answer on its socket");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The background process is no child of the tests, so its pid is known from the file alone.
  pid_ = PidInFile(pidFile);
}

// The directory and its configuration stay, so the connection string is the same afterwards; only
// the process is a new one.
void PostgresPooler::Restart() {
  Stop();
  Start();
}

void PostgresPooler::Stop() noexcept {
  if (pid_ != 0) {
    ::kill(pid_, SIGTERM);  // an immediate shutdown: every client's connection is closed
    // Waiting lets the old process finish before Start brings up another on the same socket and
    // pid file.
    WaitUntilGone(pid_);
    // Makes a second Stop do nothing, instead of signalling a pid that may by then belong to
    // another process.
    pid_ = 0;
  }
}

// Gives an empty string when PgBouncer has not got as far as making its log.
std::string PostgresPooler::Log() const {
  std::ifstream in(directory_ + "/pgbouncer.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace recordmanager::testing
