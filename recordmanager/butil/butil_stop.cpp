// -stop: asks the user's record manager to unload once no other program uses it.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "recordmanager/butil/butil_commands.h"
#include "recordmanager/client/client.h"
#include "recordmanager/transport/user_directory.h"

namespace recordmanager::butil {

// Each step runs only if the one before it allows: the user directory is checked, a session
// connects, then the unload request goes out. An answered request returns 0, even while other
// programs delay the unload; every other outcome returns 1 with a message on err.
int Stop(const ButilContext& context) {
  std::ostream& err = context.err;
  const std::string directory = UserDirectoryPath();
  const Outcome check = CheckUserDirectory(directory, ::getuid(), false);
  // A directory that does not exist is reported below as a record manager that is not loaded, not
  // as a failed check.
  const bool missing = check.status == kStatusFileNotFound;
  if (!check.ok() && !missing) {
    err << "Butil: cannot unload the record manager: " << check.detail << "\n";
    return 1;
  }
  ClientSession session;
  if (missing || !session.Connect()) {
    err << "Butil: the record manager is not loaded\n";
    return 1;
  }
  std::uint16_t othersOpen = 0;
  // Taken before the request, so that the messages below can name the process however the exchange
  // ends.
  const pid_t daemon = session.DaemonPid();
  switch (session.RequestUnload(othersOpen)) {
    case Exchanged::kAnswered:
      break;
    case Exchanged::kNotConnected:
      err << "Butil: the record manager is not loaded\n";
      return 1;
    case Exchanged::kNoAnswer:
    case Exchanged::kGivenUp:
      err << "Butil: the record manager (process " << daemon
          << ") did not answer the unload request\n";
      return 1;
    case Exchanged::kHungUp:
    case Exchanged::kMalformed:
      err << "Butil: the record manager running (process " << daemon
          << ") does not take the unload request of any version this one knows; end it with: "
             "kill "
          << daemon << "\n";
      return 1;
  }
  // With othersOpen at 0 there is no wait to tell of; 1 gives "the other program using it ends", 2
  // gives "the 2 other programs using it end".
  if (othersOpen > 0 && context.outputIsTerminal) {
    context.out << "The record manager unloads once "
                << (othersOpen == 1
                        ? std::string("the other program using it ends")
                        : "the " + std::to_string(othersOpen) + " other programs using it end")
                << "\n";
  }
  return 0;
}

}  // namespace recordmanager::butil
