// Btrieve: loads the user's record manager.
#include <unistd.h>

#include <iostream>
#include <string>
#include <string_view>

#include "dossupport/fd_io.h"
#include "dossupport/program_arguments.h"
#include "dossupport/program_version.h"
#include "recordmanager/loader.h"

namespace {

// Printed for a help request and again after the message for a bad command line, so its list of
// exit codes has to stay in step with what main returns.
constexpr std::string_view kUsage =
    "Usage: Btrieve [-h | --help | --version]\n"
    "Loads the user's record manager: starts its daemon unless one already answers,\n"
    "and returns once the daemon accepts connections. Prints nothing when all is\n"
    "well; Butil -stop unloads it.\n"
    "\n"
    "The daemon's socket is in $RECORD_MANAGER_DIR when set, else in\n"
    "$XDG_RUNTIME_DIR/record-manager, else in /tmp/record-manager-<uid>.\n"
    "\n"
    "Exit codes: 0 loaded, 1 not loaded (a message says why), 2 bad command line.\n";

}  // namespace

// Only a plain run reaches the loader: help, version and a bad command line each return from
// inside the switch, so none of them starts a daemon.
int main(int argc, char** argv) {
  // Run with its streams closed, the loader's own lock and pipe would take their numbers and be
  // lost to the daemon's detaching.
  dossupport::OpenClosedStandardStreams();
  // Filled in by ReadProgramRequest through the pointer, and read only in the kBadUsage case.
  std::string problem;
  switch (dossupport::ReadProgramRequest(dossupport::ArgumentsAfterName(argc, argv),
                                         dossupport::OtherArguments::kRefused, &problem)) {
    case dossupport::ProgramRequest::kHelp:
      return dossupport::ShowText(STDOUT_FILENO, kUsage, 0);
    case dossupport::ProgramRequest::kVersion:
      return dossupport::ShowText(STDOUT_FILENO, dossupport::VersionText("Btrieve"), 0);
    // The complaint and the usage go to standard error with status 2, which keeps a bad command
    // line distinct from a failed load, status 1.
    case dossupport::ProgramRequest::kBadUsage:
      return dossupport::ShowText(STDERR_FILENO, "Btrieve: " + problem + "\n" + std::string(kUsage),
                                  2);
    case dossupport::ProgramRequest::kRun:
      break;
  }
  // The loader's messages go to standard error, and its result becomes the exit code.
  return recordmanager::RunLoader(std::cerr);
}
