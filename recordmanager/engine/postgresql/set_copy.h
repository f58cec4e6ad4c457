// A copy of a forecast set kept in the daemon's memory, so that a lookup on a busy link is
// answered in the daemon: one socket crossing (the viewer's), where a lookup on the server adds
// a second (the daemon's to the server's backend) and its two wake-ups. For this folder's
// sources alone.
//
// What a copy is and when it answers:
// - It is read from one snapshot (a REPEATABLE READ transaction, its records through one
//   cursor), each row checked as a search checks it (length, key, checksum) and the keys in
//   strictly ascending order; a set with a damaged row, more rows than it counted, more than
//   CopySettings::mostRecords records or a definition other than forecast files have is not
//   copied, and its lookups go to the server, which gives the damaged record's 32 as before. A
//   new copy replaces the old one whole, so a lookup sees one snapshot or the other, never part;
//   each lookup checks its record's checksum again.
// - One thread of the daemon for each copied set (the keeper) keeps it, on a connection of its
//   own to the link's server (one a set and daemon): it LISTENs on the channel every write
//   notifies on in its transaction (server_format.h), so a notification comes at the write's
//   commit, and it reads the set again on each one for its set. Meanwhile lookups go to the
//   server, so from the moment a notification reaches the daemon every lookup shows the new
//   records. Between the commit and the notification's arrival (tens of microseconds on one
//   machine, a network's latency between hosts) a lookup may still show the old week, whole.
// - Every CopySettings::lookEvery (1 s) the keeper also looks at the set's row: its version
//   (xmin), which every write of any build makes new with its update note, changed reads the
//   copy again, so a writer that sends no notification reaches it within a second too. A
//   change that leaves the set's row alone (records changed by hand) reaches it when the copy is
//   read again whole, CopySettings::readAgainAfter (10 minutes) after its last read. A
//   notification that comes while a copy is read sends it to be read again before it answers.
// - A lookup is answered from the copy only while it is current: the keeper's connection is
//   there and has nothing unread (a lookup looks at its socket without waiting: a notification,
//   an error or the connection's end that has reached the daemon sends it to the server), and
//   no statement of the keeper has waited longer than 100 ms for its answer. So a server that
//   goes away (killed, restarted, a pooler restarted) sends lookups to the server at once, and
//   they fail there with 39 as before; one that stops answering (SIGSTOP, a frozen host) at its
//   next look, at most lookEvery and 100 ms after it stopped; until then lookups show the copy,
//   which is what the server held, since a stopped server commits nothing. The keeper connects
//   again every second; a replacement made meanwhile on another server of the link (a promoted
//   standby) is in the copy it then reads.
// - No copy is kept of a set on a standby (a hot standby refuses LISTEN; the keeper tries again
//   after a minute, in case it was promoted), nor through a pooler that hands the keeper's
//   statements to another server session than the one that listens (transaction pooling: a
//   look finds the session not listening; again after a minute), nor of a set its daemon looks
//   up fewer than CopySettings::busyLookups times a second: a viewer used at a person's pace is
//   answered by the server at each lookup, as if no copy were kept.
// - Memory: a copy is 100 bytes a record (the record and its checksum) in one array, at most
//   mostRecords of them; while a copy is read again the old one stays, so a set takes twice
//   that at most, and libpq's buffer for one batch of 1,024 rows besides.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "recordmanager/contract/contract.h"
#include "recordmanager/contract/outcome.h"
#include "recordmanager/engine/link/link_file.h"
#include "recordmanager/engine/postgresql/postgres_engine.h"
#include "recordmanager/engine/postgresql/server_connection.h"

namespace recordmanager::postgresql {

// A record of a copy with the checksum it had on the server, which each lookup checks again.
struct CopiedRecord {
  Record record;
  std::uint32_t checksum = 0;
};

// The copy of one link's set (its connection string and set name), shared by the files of every
// session of the daemon that use the link, and its keeper thread. Started when made; the keeper
// connects only once the set is busy.
class SetCopy {
 public:
  SetCopy(link::Link link, ServerLimits limits, CopySettings settings);
  ~SetCopy();
  SetCopy(const SetCopy&) = delete;
  SetCopy& operator=(const SetCopy&) = delete;

  // Counts `lookups` made on the set by one of its files, from the copy or not.
  void Counted(std::uint64_t lookups) { lookups_.fetch_add(lookups, std::memory_order_relaxed); }

  // A lookup, answered from the copy when it is current: true with `status` (0 and the record at
  // or below `key`, kStatusKeyNotFound, or kStatusFileCorrupt for a record that no longer
  // matches its checksum); false when the lookup is to go to the server.
  bool Find(const Key& key, Record& record, Status& status) const;

  // Whether a lookup now would be answered from the copy (for tests that wait for it).
  bool Current() const;

  // Whether the keeper keeps the set (it is busy) or waits for it to become so.
  bool Active() const { return active_.load(std::memory_order_relaxed); }

 private:
  struct Keeping;   // the keeper thread's own state (set_copy.cpp)
  enum class Step;  // how a step of the keeper ended (set_copy.cpp)
  using Records = std::vector<CopiedRecord>;

  // Whether records_ may answer a lookup now (see the top of this file); mutex_ held.
  bool Trusted() const;
  // The keeper's thread: it waits for the set to become busy, then connects, listens, reads the
  // copy and keeps it current, until the set has been quiet for letGoAfter or the copy is
  // stopped.
  void Keep();
  // Waits until `until` or until `socket` (when not -1) has input (`input`); false when the
  // copy is being stopped.
  bool Wait(int socket, std::chrono::steady_clock::time_point until, bool& input);
  // Whether the set is busy now, from the lookups counted since the last time.
  bool Busy(Keeping& keeping);
  // Acts on how a step ended: the copy withdrawn, the connection dropped, when to try again.
  void Settle(Keeping& keeping, Step step);
  // Connects and listens.
  Step Start(Keeping& keeping);
  // Reads the copy in one snapshot, and publishes it unless a notification came meanwhile.
  Step Read(Keeping& keeping);
  Step ReadRecords(Keeping& keeping, std::int32_t setId, Records& records);
  // Looks at the set's row for a change that sent no notification.
  Step Look(Keeping& keeping);
  // Takes the notifications that came: whether one is for the set.
  bool Notified(Keeping& keeping);
  // Runs a statement of the keeper, within the call's bound and the host's.
  Outcome Ask(Keeping& keeping, const format::Statement& statement,
              std::span<const Parameter> parameters, Result* result = nullptr);
  // No copy any longer: lookups go to the server.
  void Withdraw();
  // The copy withdrawn and the connection dropped, to be made again after `retryAfter`.
  void Lose(Keeping& keeping, std::chrono::milliseconds retryAfter);
  void Publish(std::unique_ptr<const Records> records, int socket);

  const link::Link link_;
  const ServerLimits limits_;
  const CopySettings settings_;
  int wake_ = -1;  // an eventfd that ends the keeper's wait when the copy is stopped
  std::atomic<bool> stopping_{false};
  std::atomic<bool> active_{false};
  // Whether records_ may answer: published, and nothing seen since that might change it.
  std::atomic<bool> current_{false};
  // When the keeper's statement in flight was sent (steady clock, nanoseconds); 0 for none.
  std::atomic<std::int64_t> waitingSince_{0};
  std::atomic<std::uint64_t> lookups_{0};
  mutable std::shared_mutex mutex_;         // for records_ and socket_
  std::unique_ptr<const Records> records_;  // the copy, in key order
  int socket_ = -1;                         // the keeper's connection's socket, -1 with none
  std::thread keeper_;
};

// The copies of one engine, one a link (connection string and set). Safe to use from several
// threads.
class CopyRegistry {
 public:
  CopyRegistry(ServerLimits limits, CopySettings settings) : limits_(limits), settings_(settings) {}

  // The copy of `link`'s set, made when there is none. A copy that no file holds and whose keeper
  // has let go of it is ended here.
  std::shared_ptr<SetCopy> For(const link::Link& link);

 private:
  const ServerLimits limits_;
  const CopySettings settings_;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<SetCopy>> copies_;
};

}  // namespace recordmanager::postgresql
