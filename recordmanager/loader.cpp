#include "recordmanager/loader.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dossupport/fd_io.h"
#include "recordmanager/client.h"
#include "recordmanager/server.h"
#include "recordmanager/shm_guard.h"
#include "recordmanager/sqlite_engine.h"
#include "recordmanager/user_directory.h"

namespace recordmanager {

namespace {

Server* runningServer = nullptr;

void StopOnSignal(int) {
  if (runningServer != nullptr) {
    runningServer->Shutdown();
  }
}

// Detaches from the loader's terminal and streams; the standard descriptors point at
// /dev/null so that nothing opened later lands on 0, 1 or 2.
void Detach() {
  ::setsid();
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) {
      ::close(null);
    }
  }
  [[maybe_unused]] const int rc = ::chdir("/");
  ::umask(077);
}

void Report(int fd, const std::string& text) {
  [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
}

// The daemon: listens, tells the loader through `ready` ("R", or "E" and a reason), serves.
int RunDaemon(const std::string& directory, int ready) {
  // As many sessions as the hard limit allows: the server sizes its cap from the soft one.
  RaiseDescriptorLimit();
  auto engine = MakeSqliteEngine({}, EngineUse::kResident);
  // A log index cut short under a search fails that search, not the daemon.
  InstallSharedMemoryGuard();
  Server server(directory, *engine, IdleUnloadTime(std::getenv("RECORD_MANAGER_IDLE_SECONDS")));
  std::string error;
  if (!server.Listen(error)) {
    Report(ready, "E" + error);
    ::close(ready);
    return 1;
  }
  runningServer = &server;
  struct sigaction action {};
  action.sa_handler = StopOnSignal;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGHUP, SIG_IGN);
  dossupport::IgnoreBrokenPipes();
  Report(ready, "R");
  ::close(ready);
  server.Run();
  runningServer = nullptr;
  return 0;
}

bool AlreadyLoaded() {
  ClientSession probe;
  return probe.Connect();
}

}  // namespace

int RunLoader(std::ostream& err) {
  const std::string directory = UserDirectoryPath();
  const DirectoryCheck check = CheckUserDirectory(directory, ::getuid(), true);
  if (check != DirectoryCheck::kUsable) {
    err << "Btrieve: cannot load the record manager: " << DescribeDirectoryCheck(check, directory)
        << "\n";
    return 1;
  }
  const std::string lockPath = directory + "/" + std::string(kLockName);
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    err << "Btrieve: cannot load the record manager: cannot lock " << lockPath << "\n";
    if (lock >= 0) {
      ::close(lock);
    }
    return 1;
  }
  if (AlreadyLoaded()) {
    ::close(lock);
    return 0;
  }
  int pipeFds[2] = {-1, -1};
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    err << "Btrieve: cannot load the record manager: cannot make a pipe\n";
    ::close(lock);
    return 1;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    err << "Btrieve: cannot load the record manager: cannot start a process\n";
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::close(lock);
    return 1;
  }
  if (child == 0) {
    // The lock stays with the loader: a daemon holding it would block every later loader.
    ::close(lock);
    ::close(pipeFds[0]);
    Detach();
    // Nothing the loader's caller had open stays open in the daemon: a pipe it holds would
    // never see its end of file.
    int ready = pipeFds[1];
    if (ready != STDERR_FILENO + 1) {
      ready = ::dup2(ready, STDERR_FILENO + 1);
      ::close(pipeFds[1]);
    }
    ::close_range(STDERR_FILENO + 2, ~0U, 0);
    const pid_t daemon = ::fork();
    if (daemon != 0) {
      ::_exit(daemon < 0 ? 1 : 0);
    }
    return RunDaemon(directory, ready);
  }
  ::close(pipeFds[1]);
  int childStatus = 0;
  while (::waitpid(child, &childStatus, 0) < 0 && errno == EINTR) {
  }
  std::string answer;
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::read(pipeFds[0], buffer, sizeof(buffer))) != 0) {
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int result = 0;
  if (answer != "R") {
    err << "Btrieve: cannot load the record manager: "
        << (answer.size() > 1 && answer[0] == 'E' ? answer.substr(1)
                                                  : std::string("the daemon ended while starting"))
        << "\n";
    result = 1;
  } else if (!AlreadyLoaded()) {
    err << "Btrieve: cannot load the record manager: the daemon does not accept connections\n";
    result = 1;
  }
  ::close(lock);
  return result;
}

}  // namespace recordmanager
