// An SQLite VFS for tests that fails one file operation on demand: a pass-through VFS over
// SQLite's default one, so every file it opens (the database, its -wal and -journal, temporary
// files) wraps the real file. Reads (a memory-mapped fetch included), writes, syncs and truncations
// are counted across all of them; the one whose number is armed fails with the chosen error, and
// every other call goes through unchanged, but for syncs, which succeed without reaching the disk
// (what is written is never lost in a test, and a sync takes milliseconds). Shared-memory calls and
// locks always go through, so connections over this VFS and over the default one share the same
// locks and WAL index.
#pragma once

#include <cstdint>

namespace recordmanager::testing {

enum class Fault {
  kIoError,   // the operation's own SQLITE_IOERR_* code (SQLITE_IOERR_READ for a read, ...)
  kDiskFull,  // SQLITE_FULL
};

// The VFS, registered (not as the default) on first use; pass its name to MakeSqliteEngine.
struct FaultVfs {
  static const char* Name();

  // Starts counting from zero: the `nth` operation from now on fails with `fault` (0 fails
  // none, so a run only counts its operations).
  static void Arm(std::uint64_t nth, Fault fault);
  // No operation fails any more; the count goes on.
  static void Disarm();
  // The operations counted since Arm.
  static std::uint64_t Operations();
  // Whether the armed operation has come (and failed) since Arm.
  static bool Fired();
};

}  // namespace recordmanager::testing
