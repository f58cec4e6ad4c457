// Btrieve: loads the user's record manager.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "dossupport/fd_io.h"
#include "dossupport/program_arguments.h"
#include "dossupport/program_version.h"
#include "recordmanager/daemon/loader.h"
#include "recordmanager/engine/link/linking_engine.h"
#include "recordmanager/engine/postgresql/postgres_engine.h"
#include "recordmanager/engine/sqlite/sqlite_engine.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: Btrieve [-h | --help | --version | --status]\n"
    "Loads the user's record manager: starts its daemon unless one of this version\n"
    "already serves, and returns once the daemon serves. Prints nothing when all is\n"
    "well; Butil -stop unloads it. A record manager of another version is replaced\n"
    "when no program uses it. --status tells whether it is loaded, since when, its\n"
    "version and how many programs use it.\n"
    "\n"
    "The daemon's socket is in $RECORD_MANAGER_DIR when set, else in\n"
    "$XDG_RUNTIME_DIR/record-manager, else in /tmp/record-manager-<uid>-<token>,\n"
    "the token kept in ~/.record-manager-token.\n"
    "\n"
    "Exit codes: 0 loaded, 1 not loaded (a message says why), 2 bad command line;\n"
    "with --status 0 loaded and taking new programs, else 1.\n";

// The daemon's storage engine: files are SQLite's, read where they lie; links go to their
// PostgreSQL servers, each lookup bound by the default limits so that a viewer gets its
// prompt back from a server that stopped answering, and a busy set answered from a copy kept in
// the daemon.
std::unique_ptr<recordmanager::StorageEngine> MakeResidentEngine() {
  auto files = recordmanager::MakeSqliteEngine();
  return recordmanager::MakeLinkingEngine(
      std::move(files), recordmanager::MakePostgresEngine({}, recordmanager::kResidentCopies));
}

}  // namespace

int main(int argc, char** argv) {
  // Run with its streams closed, the loader's own lock and pipe would take their numbers and be
  // lost to the daemon's detaching.
  dossupport::OpenClosedStandardStreams();
  const std::span<const char* const> arguments = dossupport::ArgumentsAfterName(argc, argv);
  if (arguments.size() == 1 && std::string_view(arguments[0]) == "--status") {
    return recordmanager::ShowLoaderStatus(std::cout, std::cerr);
  }
  std::string problem;
  switch (
      dossupport::ReadProgramRequest(arguments, dossupport::OtherArguments::kRefused, &problem)) {
    case dossupport::ProgramRequest::kHelp:
      return dossupport::ShowText(STDOUT_FILENO, kUsage, 0);
    case dossupport::ProgramRequest::kVersion:
      return dossupport::ShowText(STDOUT_FILENO, dossupport::VersionText("Btrieve"), 0);
    case dossupport::ProgramRequest::kBadUsage:
      return dossupport::ShowText(STDERR_FILENO, "Btrieve: " + problem + "\n" + std::string(kUsage),
                                  2);
    case dossupport::ProgramRequest::kRun:
      break;
  }
  return recordmanager::RunLoader(std::cerr, MakeResidentEngine);
}
