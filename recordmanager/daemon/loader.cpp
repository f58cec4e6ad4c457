#include "recordmanager/daemon/loader.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>

#include "recordmanager/client/client.h"
#include "recordmanager/contract/protocol.h"
#include "recordmanager/daemon/daemon_main.h"
#include "recordmanager/transport/socket_io.h"
#include "recordmanager/transport/user_directory.h"

namespace recordmanager {

namespace {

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

std::string Programs(std::size_t count) {
  if (count == 0) {
    return "no program uses it";
  }
  return std::to_string(count) + (count == 1 ? " program uses it" : " programs use it");
}

std::string LocalTime(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[32] = "an unknown time";
  if (::localtime_r(&time, &parts) != nullptr) {
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  }
  return text;
}

// "process 1234, version 1.0.0 (protocol 2), since 2026-12-23 15:04:05", from what the daemon
// said of itself.
std::string Describe(const DaemonReport& report) {
  const StatusAnswer& answer = report.answer;
  return "process " + std::to_string(report.pid) + ", version " + answer.build + " (protocol " +
         std::to_string(answer.protocol) + "), since " + LocalTime(answer.startedAt);
}

// Of a daemon of another version: what it is.
std::string OtherVersion(const DaemonReport& report) {
  if (report.found == DaemonFound::kEarlierVersion) {
    return "is of an earlier version (process " + std::to_string(report.pid) +
           "), which this one cannot use";
  }
  return "is of another version (" + Describe(report) + "; this is protocol " +
         std::to_string(kProtocolVersion) + ")";
}

// Waits up to `limitMs` until nothing takes connections at the socket any more.
bool WaitUntilNoDaemon(const std::string& socketPath, int limitMs) {
  for (int waited = 0;; waited += 10) {
    int fd = -1;
    const ConnectResult result = ConnectToSocket(socketPath, fd, 1000);
    CloseFd(fd);
    if (result == ConnectResult::kNoDaemon) {
      return true;
    }
    if (waited >= limitMs) {
      return false;
    }
    ::usleep(10000);
  }
}

// How long a daemon that took an unload request with no other program open gets to go.
constexpr int kUnloadWaitMs = 2000;

// A daemon of another version: unloaded when no program uses it, so that this version's can
// be started. False, with what to do said on `err`, when it stays.
bool ReplaceOtherVersion(const DaemonReport& found, const std::string& socketPath,
                         std::ostream& err) {
  const std::string what = "Btrieve: the record manager running " + OtherVersion(found);
  const std::string pid = std::to_string(found.pid);
  ClientSession session;
  std::uint16_t othersOpen = 0;
  const Exchanged unload =
      session.Connect() ? session.RequestUnload(othersOpen) : Exchanged::kNotConnected;
  if (unload == Exchanged::kNotConnected) {
    return true;  // it has gone meanwhile
  }
  if (unload != Exchanged::kAnswered) {
    err << what << ", and it does not take this version's unload request; end it with: kill " << pid
        << "\n";
    return false;
  }
  // The first version told no count of the programs it waits for: one that stays waits for
  // some.
  if (othersOpen > 0 || !WaitUntilNoDaemon(socketPath, kUnloadWaitMs)) {
    err << what << ", and " << (othersOpen > 0 ? Programs(othersOpen) : "other programs use it")
        << ": it unloads once " << (othersOpen == 1 ? "that has" : "they have")
        << " ended (then Btrieve loads this version's), or end it now with: kill " << pid << "\n";
    return false;
  }
  err << "Btrieve: replaced the record manager of "
      << (found.found == DaemonFound::kEarlierVersion ? "an earlier" : "another")
      << " version (process " << pid << ")\n";
  return true;
}

}  // namespace

int RunLoader(std::ostream& err, const EngineMaker& makeEngine) {
  const std::string directory = UserDirectoryPath();
  if (const Outcome check = CheckUserDirectory(directory, ::getuid(), true); !check.ok()) {
    err << "Btrieve: cannot load the record manager: " << check.detail << "\n";
    return 1;
  }
  const std::string socketPath = directory + "/" + std::string(kSocketName);
  const std::string lockPath = directory + "/" + std::string(kLockName);
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    err << "Btrieve: cannot load the record manager: cannot lock " << lockPath << "\n";
    if (lock >= 0) {
      ::close(lock);
    }
    return 1;
  }
  // Loaded only when a daemon of this version answers that it will serve: one that merely takes
  // connections may be leaving, full, silent or of another version.
  const DaemonReport found = FindDaemon(kReplyTimeout, true);
  const std::string pid = std::to_string(found.pid);
  bool start = true;
  switch (found.found) {
    case DaemonFound::kServing:
      ::close(lock);
      return 0;
    case DaemonFound::kNone:
      break;
    case DaemonFound::kLeaving:
      // Its socket is gone or about to go; a new daemon takes its place.
      start = WaitUntilNoDaemon(socketPath, kUnloadWaitMs);
      if (!start) {
        err << "Btrieve: cannot load the record manager: the one running (process " << pid
            << ") is unloading but still takes connections\n";
      }
      break;
    case DaemonFound::kFull:
      err << "Btrieve: the record manager (" << Describe(found)
          << ") serves as many programs as it can; try again once one of them has ended\n";
      start = false;
      break;
    case DaemonFound::kSilent:
      err << "Btrieve: the record manager (process " << pid
          << ") takes connections but does not answer; if it was stopped, kill -CONT " << pid
          << " lets it go on, kill " << pid << " ends it\n";
      start = false;
      break;
    case DaemonFound::kOtherVersion:
    case DaemonFound::kEarlierVersion:
      start = ReplaceOtherVersion(found, socketPath, err);
      break;
  }
  if (!start) {
    ::close(lock);
    return 1;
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
    return RunDaemon(directory, ready, makeEngine);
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
  } else if (FindDaemon(kReplyTimeout, true).found != DaemonFound::kServing) {
    err << "Btrieve: cannot load the record manager: the daemon does not accept connections\n";
    result = 1;
  }
  ::close(lock);
  return result;
}

int ShowLoaderStatus(std::ostream& out, std::ostream& err) {
  const std::string directory = UserDirectoryPath();
  // A directory not there yet holds no daemon: the status request says so.
  if (const Outcome check = CheckUserDirectory(directory, ::getuid(), false);
      !check.ok() && check.status != kStatusFileNotFound) {
    err << "Btrieve: cannot ask the record manager: " << check.detail << "\n";
    return 1;
  }
  const DaemonReport found = FindDaemon();
  const std::string pid = std::to_string(found.pid);
  switch (found.found) {
    case DaemonFound::kServing:
      out << "The record manager is loaded: " << Describe(found) << "; "
          << Programs(found.answer.othersOpen) << ".\n";
      return 0;
    case DaemonFound::kNone:
      out << "The record manager is not loaded.\n";
      break;
    case DaemonFound::kLeaving:
      out << "The record manager is unloading: " << Describe(found) << "; "
          << Programs(found.answer.othersOpen)
          << ". It takes no new program: Btrieve loads a new one.\n";
      break;
    case DaemonFound::kFull:
      out << "The record manager is loaded but serves as many programs as it can: "
          << Describe(found) << ".\n";
      break;
    case DaemonFound::kSilent:
      out << "The record manager (process " << pid << ") takes connections but does not answer.\n";
      break;
    case DaemonFound::kOtherVersion:
      out << "A record manager of another version is loaded: " << Describe(found) << "; "
          << Programs(found.answer.othersOpen) << ". This is protocol " << +kProtocolVersion
          << ": Btrieve replaces it when no program uses it.\n";
      break;
    case DaemonFound::kEarlierVersion:
      out << "A record manager of an earlier version is loaded (process " << pid
          << "): Btrieve replaces it when no program uses it, Butil -stop unloads it.\n";
      break;
  }
  return 1;
}

}  // namespace recordmanager
