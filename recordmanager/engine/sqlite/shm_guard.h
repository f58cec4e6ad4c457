// SQLite keeps a database's log index in shared memory mapped from the `-shm` file beside it.
// Should another program cut that file short, the next touch of the mapping past the new end
// raises SIGBUS, which would end the whole daemon and every session on every file. The guard
// catches exactly that fault: it replaces the mapping it hit with zeroed private memory, so the
// access goes on and SQLite finds its index unusable, and it tells the thread that touched it
// and every file of the process (a count of faults), so that the call fails with a status and
// the files on that index are opened afresh. Any other SIGBUS ends the process as before.
#pragma once

#include <cstdint>

namespace recordmanager {

// Installs the guard for the process (once; later calls do nothing).
void InstallSharedMemoryGuard();

// True when the calling thread touched a cut-short index since it last asked; clears it.
bool TakeSharedMemoryFault();

// How many such faults the process has taken: a file whose count is behind opens afresh.
std::uint64_t SharedMemoryFaults();

}  // namespace recordmanager
