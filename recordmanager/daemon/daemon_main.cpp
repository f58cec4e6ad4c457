/*
 * Runs the daemon's life from start to end: builds the engine and the server, listens, tells the
 * starter through `ready` whether that worked, and serves until Run returns. The report is "R" for
 * serving, or "E" followed by the reason.
 */
#include "recordmanager/daemon/daemon_main.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "dossupport/fd_io.h"
#include "recordmanager/daemon/server.h"

namespace recordmanager {

namespace {

Server* runningServer = nullptr;

// Runs inside a signal handler, so whatever it calls has to be async-signal-safe.
void StopOnSignal(int) {
  if (runningServer != nullptr) {
    runningServer->Shutdown();
  }
}

void Report(int fd, const std::string& text) {
  [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
}

}  // namespace

int RunDaemon(const std::string& directory, int ready, const EngineMaker& makeEngine) {
  // As many sessions as the hard limit allows: the server sizes its cap from the soft one.
  RaiseDescriptorLimit();
  // Declared before the server, which is given a reference to it, and therefore destroyed after
  // it.
  const std::unique_ptr<StorageEngine> engine = makeEngine();
  Server server(directory, *engine, IdleUnloadTime(std::getenv("RECORD_MANAGER_IDLE_SECONDS")));
  if (const Outcome listening = server.Listen(); !listening.ok()) {
    Report(ready, "E" + listening.detail);
    ::close(ready);
    return 1;
  }
  // Set before the handlers are installed, so that the first signal they catch already finds the
  // server.
  runningServer = &server;
  struct sigaction action {};
  action.sa_handler = StopOnSignal;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGHUP, SIG_IGN);
  dossupport::IgnoreBrokenPipes();
  // Sent only once the socket listens and the handlers stand: a stop signal sent after this report
  // leads to Shutdown.
  Report(ready, "R");
  ::close(ready);
  server.Run();
  // Cleared before the server is destroyed, so a late signal does nothing.
  runningServer = nullptr;
  return 0;
}

}  // namespace recordmanager
