// An SQLite VFS for tests that loses power: a pass-through VFS over SQLite's default one that
// keeps, for every file it opens with a name, what the file held at its last sync, which is all
// that a disk is sure to hold. Syncs are counted across the files from Arm on, and the armed one
// loses power: it fails, and every file is left as the disk would hold it, with the writes and
// truncations made since its last sync dropped (kDrop), or made in order but for the last write,
// whose last sector is only half written (kTear). From then on every operation on a file fails
// but for closes, locks and shared memory, as nothing of a process without power reaches the
// disk, until the next Arm.
//
// A file's creation and its deletion count as made at once. Syncs do not reach the disk (what
// the files hold is what this VFS makes of them), and locks and shared memory go through, so
// connections over this VFS and over the default one share them. The files are rewritten when
// the power goes through descriptors of their own, which drops every lock the process holds on
// them: no other connection of the process may have them open then.
#pragma once

#include <cstdint>

namespace recordmanager::testing {

enum class PowerLoss {
  kDrop,  // nothing written since the file's last sync reaches the disk
  kTear,  // everything does, but for the second half of the last sector written
};

// The bytes of a sector, the most that a disk writes whole or not at all.
inline constexpr std::int64_t kSectorSize = 512;

// The VFS, registered (not as the default) on first use; pass its name to MakeSqliteEngine.
struct PowerLossVfs {
  static const char* Name();

  // Forgets what the files held, and starts counting syncs from zero: the `nth` sync from now on
  // loses power in the way `loss` says (0: none does, so a run only counts its syncs).
  static void Arm(std::uint64_t nth, PowerLoss loss);
  // The syncs counted since Arm, the one that lost power among them.
  static std::uint64_t Syncs();
  // Whether the power has gone since Arm.
  static bool PowerLost();
};

}  // namespace recordmanager::testing
