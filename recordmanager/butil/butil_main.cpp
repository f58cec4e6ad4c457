// Butil: the record manager's utility.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "dossupport/fd_io.h"
#include "recordmanager/butil/butil.h"
#include "recordmanager/engine/link/linking_engine.h"
#include "recordmanager/engine/postgresql/postgres_engine.h"
#include "recordmanager/engine/sqlite/sqlite_engine.h"

namespace {

// A load reads its text where the file is mapped into memory, so a text cut short while it is
// loaded (by another program writing it anew) raises SIGBUS at the first page past its new end.
// The load's transaction is not committed then, so ending at once changes nothing: say why and
// fail as any other failed command does.
extern "C" void OnFileCutShort(int) {
  static constexpr char kMessage[] = "Butil: a file was cut short while it was in use\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  ::_exit(1);
}

// A write past the file-size limit raises SIGXFSZ, which would end Butil with no word and its
// temporary file left behind. Noted instead, the write fails with EFBIG, and the command says
// why.
volatile std::sig_atomic_t fileSizeLimitMet = 0;
extern "C" void OnFileSizeLimit(int) {
  fileSizeLimitMet = 1;
}

// A load or a replacement of a whole week is one call on a link, whose server takes far longer
// over it than over a lookup; a server that answers nothing in this time is taken for gone.
constexpr recordmanager::ServerLimits kButilLimits{.answerLimit = std::chrono::minutes(5)};

}  // namespace

int main(int argc, char** argv) {
  // A file opened while a standard stream is closed would take its number. A closed standard
  // input is told from an empty one all the same.
  const bool inputClosed = ::fcntl(STDIN_FILENO, F_GETFD) < 0 && errno == EBADF;
  dossupport::OpenClosedStandardStreams();
  struct sigaction action {};
  action.sa_handler = OnFileCutShort;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, nullptr);
  action.sa_handler = OnFileSizeLimit;
  ::sigaction(SIGXFSZ, &action, nullptr);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  auto engine = recordmanager::MakeLinkingEngine(recordmanager::MakeSqliteEngine(),
                                                 recordmanager::MakePostgresEngine(kButilLimits));
  const recordmanager::ButilContext context{
      .engine = *engine,
      .out = std::cout,
      .err = std::cerr,
      .inputClosed = inputClosed,
      .showProgress = ::isatty(STDERR_FILENO) != 0,
      .outputIsTerminal = ::isatty(STDOUT_FILENO) != 0,
      .fileSizeLimitMet = &fileSizeLimitMet,
      .attachSet = [](const recordmanager::link::Link& link, bool& created) {
        return recordmanager::AttachSet(link, kButilLimits, created);
      }};
  return recordmanager::RunButil(arguments, context);
}
