/*
 * Runs a throwaway PostgreSQL cluster by driving the server's own programs, initdb and pg_ctl, as
 * child processes. The constructor makes a temporary directory, creates the cluster in it, starts
 * the server and checks that it answers; `Stop` undoes this, from the destructor or after a failed
 * start. The postmaster's process number, read from its pid file after each start, is the handle
 * through which the server is frozen, resumed or killed. A paused server has to be resumed before
 * it can shut down, so the methods that end or restart it do that first. Standalone functions find
 * the installed programs and write link files.
 */
#include "recordmanager/testing/postgres_server.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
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

namespace recordmanager::testing {
namespace {

// All three must be executable: a client-only installation can have the directory without the
// server programs.
bool HoldsServerPrograms(const std::string& directory) {
  for (const char* program : {"initdb", "pg_ctl", "postgres"}) {
    if (::access((directory + "/" + program).c_str(), X_OK) != 0) {
      return false;
    }
  }
  return true;
}

// Returns "" when pg_config is missing: the shell's complaint goes to /dev/null and nothing is
// read. The loop joins the pieces of a line longer than the buffer, and the newline that ends the
// output is trimmed so that the result can be used as a path.
std::string PgConfigBinDir() {
  FILE* pipe = ::popen("pg_config --bindir 2>/dev/null", "r");
  if (pipe == nullptr) {
    return "";
  }
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
    output += buffer;
  }
  ::pclose(pipe);
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) {
    output.pop_back();
  }
  return output;
}

// The first line of the cluster's postmaster.pid; 0 when there is none.
pid_t PostmasterPid(const std::string& dataDirectory) {
  std::ifstream in(dataDirectory + "/postmaster.pid");
  long pid = 0;
  // A missing, empty or non-numeric file fails the extraction and counts as no server. Zero and
  // negative numbers are refused too, since kill() would take them for process groups.
  if (!(in >> pid) || pid <= 0) {
    return 0;
  }
  return static_cast<pid_t>(pid);
}

// The processes whose parent is `parent`, as /proc lists them.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Only directories named by digits alone are processes; entries such as "self" or "meminfo"
    // are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // A process may end between the listing and this read; the text is then empty, has no ')' and
    // is skipped.
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...: the command may hold spaces and parentheses, its last ')' not.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    // For "412 (a) b) S 400 ..." the text after the last ')' is " S 400 ...", which gives state
    // "S" and parent 400.
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (fields >> state >> ppid && ppid == parent) {
      children.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return children;
}

}  // namespace

void WriteLinkFile(const std::string& path, const link::Link& link) {
  // In the same directory as `path`, so the rename stays within one file system and replaces the
  // file in one step: a reader finds the old link or the new one, not a part of it.
  const std::string written = path + ".new";
  {
    // The inner block closes the stream, and so flushes it, before the file is renamed.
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

std::string PostgresProgramDirectory() {
  std::string configured = PgConfigBinDir();
  if (!configured.empty() && HoldsServerPrograms(configured)) {
    return configured;
  }
  // pg_config belongs to the client library's package, whose version may differ from the
  // server's: look through the versions installed, the newest first.
  std::string best;
  long bestVersion = -1;
  // With an error code, a missing directory makes the loop run zero times instead of throwing, and
  // the result is "".
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
    const std::string name = entry.path().filename().string();
    char* end = nullptr;
    const long version = std::strtol(name.c_str(), &end, 10);
    const std::string bin = entry.path().string() + "/bin";
    // The whole name must be a number: "16" counts, "9.6" and "16-old" do not. Comparing numbers
    // puts 10 above 9, which comparing text would not.
    if (end != name.c_str() && *end == '\0' && version > bestVersion && HoldsServerPrograms(bin)) {
      best = bin;
      bestVersion = version;
    }
  }
  return best;
}

PostgresServer::PostgresServer(const std::string& programs)
    : programs_(programs), uid_(::geteuid()), gid_(::getegid()) {
  std::string pattern = "/tmp/pg-XXXXXX";  // short: the socket's path has a small limit
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  directory_ = pattern;
  // A constructor that throws gets no destructor call, so the catch block has to stop the server
  // and remove the directory itself.
  try {
    // initdb and postgres refuse to run as root. The directory must then belong to the other user,
    // who creates the cluster, the socket and the server's log in it.
    if (uid_ == 0) {
      const passwd* user = ::getpwnam("postgres");
      if (user == nullptr) {
        throw std::runtime_error("the tests run as root and there is no postgres user");
      }
      uid_ = user->pw_uid;
      gid_ = user->pw_gid;
      if (::chown(directory_.c_str(), uid_, gid_) != 0) {
        throw std::runtime_error("cannot give " + directory_ + " to postgres");
      }
    }
    const std::string data = directory_ + "/data";
    if (!Run("initdb", {"-D", data, "-U", "postgres", "-A", "trust", "-E", "UTF8", "--no-locale",
                        "--no-sync"})) {
      throw std::runtime_error("initdb failed");
    }
    {
      // Appended, because the last value of a setting in postgresql.conf wins over those initdb
      // wrote. The port opens no TCP socket here; it only names the socket file, so servers in
      // different directories can share 5432. Turning fsync off trades durability, which a
      // throwaway cluster does not need, for speed.
      std::ofstream conf(data + "/postgresql.conf", std::ios::app);
      conf << "\nlisten_addresses = ''\n"
           << "unix_socket_directories = '" << directory_ << "'\n"
           << "port = 5432\n"
           << "fsync = off\n"
           << "shared_buffers = 16MB\n";
      if (!conf) {
        throw std::runtime_error("cannot write postgresql.conf");
      }
    }
    // `-w` makes pg_ctl wait, up to 60 seconds, until the server is ready, so the pid file can be
    // read right after it.
    if (!Run("pg_ctl", {"start", "-D", data, "-w", "-t", "60", "-l", directory_ + "/server.log"})) {
      throw std::runtime_error("pg_ctl start failed");
    }
    pid_ = PostmasterPid(data);
    if (pid_ == 0) {
      throw std::runtime_error("the server left no postmaster.pid");
    }
    if (PQping(ConnectionString().c_str()) != PQPING_OK) {
      throw std::runtime_error("the server does not answer on its socket");
    }
  } catch (const std::exception& error) {
    // Read before `Stop`, which deletes the directory that holds the logs.
    const std::string log = Log();
    Stop();
    throw std::runtime_error(std::string("PostgreSQL server: ") + error.what() + "\n" + log);
  }
}

PostgresServer::~PostgresServer() {
  Stop();
}

// Opens a connection of its own for each call, so session settings and temporary tables do not
// carry over to the next one.
std::string PostgresServer::Execute(const std::string& sql) const {
  PGconn* connection = PQconnectdb(ConnectionString().c_str());
  std::string error;
  if (PQstatus(connection) != CONNECTION_OK) {
    error = PQerrorMessage(connection);
  } else {
    // Several statements sent in one PQexec run as a single transaction unless the text has its
    // own BEGIN or COMMIT, and the result is that of the last one run.
    PGresult* result = PQexec(connection, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      error = PQerrorMessage(connection);
      // An empty query, for one, is neither of the two good statuses yet has no message; the fixed
      // text keeps "" meaning success.
      if (error.empty()) {
        error = "the statement failed";
      }
    }
    PQclear(result);
  }
  PQfinish(connection);
  return error;
}

void PostgresServer::Restart() {
  // Stopped processes cannot act on a shutdown request, so pg_ctl would wait in vain.
  Resume();
  const std::string data = directory_ + "/data";
  if (!Run("pg_ctl", {"restart", "-D", data, "-m", "fast", "-w", "-t", "60", "-l",
                      directory_ + "/server.log"})) {
    throw std::runtime_error("pg_ctl restart failed\n" + Log());
  }
  // The restarted postmaster is a new process; `SignalAll` and `Kill` would otherwise aim at the
  // old number.
  pid_ = PostmasterPid(data);
  if (pid_ == 0 || PQping(ConnectionString().c_str()) != PQPING_OK) {
    throw std::runtime_error("the restarted server does not answer\n" + Log());
  }
}

void PostgresServer::SignalAll(int signal) const {
  ::kill(pid_, signal);
  // Listed after the postmaster has been signalled: with SIGSTOP it can fork no more by then, so
  // the list does not miss a newcomer.
  for (const pid_t child : ChildrenOf(pid_)) {
    ::kill(child, signal);
  }
}

void PostgresServer::Kill() {
  // SIGKILL would end stopped processes too; this also clears `paused_`, so that `Stop` does not
  // later signal processes that are gone.
  Resume();
  // The children are listed first: once the postmaster is gone they are another's.
  std::vector<pid_t> processes = ChildrenOf(pid_);
  processes.push_back(pid_);
  for (const pid_t process : processes) {
    ::kill(process, SIGKILL);
  }
  // A new postmaster refuses the cluster while a process of the old one is still there (its
  // pid file names a live process, or its shared memory is still attached).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The ten seconds are shared by all the processes, not granted to each, and running out of them
  // raises no error. A killed process keeps its /proc entry until it is reaped, hence the polling.
  for (const pid_t process : processes) {
    while (::access(("/proc/" + std::to_string(process)).c_str(), F_OK) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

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

std::string PostgresServer::ConnectionString() const {
  // A host that begins with a slash is taken by libpq as a socket directory.
  return "host='" + directory_ + "' port=5432 user=postgres dbname=postgres";
}

bool PostgresServer::Run(const std::string& program,
                         const std::vector<std::string>& arguments) const {
  const std::string path = programs_ + "/" + program;
  std::vector<std::string> words{path};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // Pointers into `words`, which must not change from here on. The list is built before the fork
  // because the child may not allocate memory.
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  const std::string logPath = directory_ + "/programs.log";
  // Opened before the child changes user. Close-on-exec applies to this descriptor but not to its
  // copies made by dup2, so the program inherits just 0, 1 and 2.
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
  // Only root can switch users. The child drops its groups and sets the new group before the user,
  // because after setuid it would no longer have the right to.
  const bool asOtherUser = ::geteuid() != uid_;
  const pid_t child = ::fork();
  if (child == 0) {
    // Only calls that are safe between fork and exec.
    if (::dup2(input, 0) < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0 ||
        (asOtherUser &&
         (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0)) ||
        ::chdir(directory_.c_str()) != 0) {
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
  // A signal handled by the test process can interrupt the wait; the child is still running then,
  // so the wait is repeated.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  // Death by a signal counts as failure, as do 126, when the child could not be set up, and 127,
  // when the program could not be executed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
  // A `pid_` of 0 must not reach kill(), which would signal the test's own process group.
  if (pid_ != 0 && paused_) {
    SignalAll(SIGCONT);
    paused_ = false;
  }
  const std::string data = directory_ + "/data";
  // Taken from the file rather than from `pid_`, which is still 0 when the constructor fails
  // before recording a server that has started.
  const pid_t running = PostmasterPid(data);
  if (running != 0) {
    // An immediate stop skips the final checkpoint, which costs nothing as the data is deleted
    // next.
    Run("pg_ctl", {"stop", "-D", data, "-m", "immediate", "-w", "-t", "30"});
    // The postmaster removes its postmaster.pid as it ends: still there, pg_ctl could not stop
    // it, so it is killed (its backends end when they see it gone).
    if (PostmasterPid(data) == running) {
      ::kill(running, SIGKILL);
    }
  }
  // `Stop` is noexcept and runs in the destructor, so a failed removal is ignored instead of
  // thrown.
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

}  // namespace recordmanager::testing
