// Btrieve, the loader: makes sure the user's record manager is running.
#pragma once

#include <ostream>

namespace recordmanager {

// Starts the daemon for the current user unless one already answers, and returns only once it
// accepts connections. Writes nothing when the record manager is loaded (0); a message on `err`
// and 1 when it cannot be. Loaders racing each other start one daemon: they take turns on a
// lock in the user's directory. The daemon process itself also returns from here, with 0, once
// it has unloaded.
int RunLoader(std::ostream& err);

}  // namespace recordmanager
