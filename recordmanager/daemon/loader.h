// Btrieve, the loader: makes sure the user's record manager is running.
#pragma once

#include <ostream>

#include "recordmanager/daemon/daemon_main.h"

namespace recordmanager {

// Starts the daemon for the current user unless one of this version serves already, and returns
// only once it serves. Writes nothing when the record manager is loaded (0); a message on `err`
// and 1 when it cannot be. A daemon that is leaving is left to leave and a new one started; one
// of another version is unloaded and replaced when no program uses it (with a line on `err`
// saying so), else the message says what to do. Loaders racing each other start one daemon:
// they take turns on a lock in the user's directory. The daemon process itself also returns
// from here, with 0, once it has unloaded; it serves its files through the engine `makeEngine`
// makes.
int RunLoader(std::ostream& err, const EngineMaker& makeEngine);

// Says on `out` whether the user's record manager is loaded, since when, its version and how
// many programs use it; 0 when it is loaded and takes new programs, else 1.
int ShowLoaderStatus(std::ostream& out, std::ostream& err);

}  // namespace recordmanager
