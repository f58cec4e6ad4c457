#include "recordmanager/engine/postgresql/set_copy.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "recordmanager/engine/postgresql/postgres_file.h"
#include "recordmanager/engine/record_checksum.h"

namespace recordmanager::postgresql {

namespace {

// How long a statement of the keeper may wait for its answer while lookups still trust the
// copy: a server that has not answered a look by then may have stopped, and lookups go to it
// (where a stopped one gives 39 within their bound).
constexpr auto kLookGrace = std::chrono::milliseconds(100);
// When the keeper connects again after its connection was lost, or refused what a copy needs
// (a standby's LISTEN, a pooler's session that does not listen): a standby may be promoted.
constexpr auto kRetryLost = std::chrono::milliseconds(1000);
constexpr auto kRetryRefused = std::chrono::milliseconds(60000);

constexpr const char* kKeeperName = "forecast record manager copy";

std::int64_t Ticks(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// Whether `socket` has something to read, or has broken, now (without waiting).
bool Pending(int socket) {
  pollfd descriptor{.fd = socket, .events = POLLIN, .revents = 0};
  return ::poll(&descriptor, 1, 0) != 0;
}

bool KeyBelow(const Key& key, const CopiedRecord& copied) {
  return std::memcmp(key.data(), copied.record.data(), kKeyLength) < 0;
}

}  // namespace

// How a step of the keeper ended.
enum class SetCopy::Step {
  kDone,
  kRefused,  // the set cannot be copied now; the connection stays, and looks for a change
  kLost,     // the connection is to go, and to be made again soon
  kShut,     // the connection is to go, and to be tried again in a while (a standby, a pooler)
};

struct SetCopy::Keeping {
  Keeping(const link::Link& link, ServerLimits limits)
      : connection(link.conninfo, limits, kKeeperName) {}

  Connection connection;
  bool copied = false;  // records_ holds a copy read on this connection
  bool stale = false;   // the set may have changed since it was read (or nothing was read)
  // The set as the last read or look saw it: its number (0: no such set) and its row's version.
  std::int32_t setId = 0;
  std::int64_t rowVersion = 0;
  Clock::time_point readAt{};
  Clock::time_point nextLook{};
  Clock::time_point retryAt{};
  // The lookups counted when the rate was last looked at, and when; when the set was last busy.
  std::uint64_t counted = 0;
  Clock::time_point countedAt{};
  Clock::time_point busyAt{};
};

SetCopy::SetCopy(link::Link link, ServerLimits limits, CopySettings settings)
    : link_(std::move(link)),
      limits_(limits),
      settings_(settings),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  keeper_ = std::thread([this] { Keep(); });
}

SetCopy::~SetCopy() {
  stopping_.store(true);
  if (wake_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof(one));
  }
  keeper_.join();
  if (wake_ >= 0) {
    ::close(wake_);
  }
}

bool SetCopy::Trusted() const {
  if (!current_.load(std::memory_order_acquire)) {
    return false;
  }
  const std::int64_t since = waitingSince_.load(std::memory_order_relaxed);
  if (since != 0 && Ticks(Clock::now()) - since > std::chrono::nanoseconds(kLookGrace).count()) {
    return false;
  }
  return records_ != nullptr && socket_ >= 0 && !Pending(socket_);
}

bool SetCopy::Find(const Key& key, Record& record, Status& status) const {
  if (!current_.load(std::memory_order_acquire)) {
    return false;  // a set that is not copied takes no lock
  }
  // Under the lock, so that the keeper closes no socket that is looked at here.
  const std::shared_lock lock(mutex_);
  if (!Trusted()) {
    return false;
  }
  const auto after = std::upper_bound(records_->begin(), records_->end(), key, KeyBelow);
  if (after == records_->begin()) {
    status = kStatusKeyNotFound;
    return true;
  }
  const CopiedRecord& found = *std::prev(after);
  if (static_cast<std::uint32_t>(RecordChecksum(found.record)) != found.checksum) {
    status = kStatusFileCorrupt;
    return true;
  }
  record = found.record;
  status = kStatusSuccess;
  return true;
}

bool SetCopy::Current() const {
  const std::shared_lock lock(mutex_);
  return Trusted();
}

void SetCopy::Keep() {
  Keeping keeping(link_, limits_);
  keeping.countedAt = Clock::now();
  Clock::time_point nextSample = keeping.countedAt;
  bool input = false;
  while (!stopping_.load()) {
    const Clock::time_point now = Clock::now();
    if (now >= nextSample) {
      if (Busy(keeping)) {
        active_.store(true);
      } else if (active_.load() && now - keeping.busyAt >= settings_.letGoAfter) {
        // Quiet for long enough: the copy and its connection go until the set is busy again.
        active_.store(false);
        Lose(keeping, std::chrono::milliseconds(0));
      }
      nextSample = now + settings_.lookEvery;
    }
    if (!active_.load()) {
      Wait(-1, nextSample, input);
      continue;
    }
    if (!keeping.connection.Connected()) {
      if (now < keeping.retryAt) {
        Wait(-1, std::min(keeping.retryAt, nextSample), input);
        continue;
      }
      Settle(keeping, Start(keeping));
      continue;
    }
    if (keeping.stale || now >= keeping.readAt + settings_.readAgainAfter) {
      Settle(keeping, Read(keeping));
      continue;
    }
    const Clock::time_point until =
        std::min({nextSample, keeping.nextLook, keeping.readAt + settings_.readAgainAfter});
    if (!Wait(keeping.connection.Socket(), until, input)) {
      break;
    }
    if (input) {
      // Lookups go to the server until what came is known not to change the set.
      current_.store(false);
      if (!keeping.connection.Usable()) {
        Settle(keeping, Step::kLost);
        continue;
      }
      keeping.stale = keeping.stale || Notified(keeping);
      current_.store(keeping.copied && !keeping.stale);
    } else if (Clock::now() >= keeping.nextLook) {
      Settle(keeping, Look(keeping));
      keeping.nextLook = Clock::now() + settings_.lookEvery;
    }
  }
  Withdraw();
  keeping.connection.Drop();
}

bool SetCopy::Wait(int socket, Clock::time_point until, bool& input) {
  input = false;
  while (!stopping_.load()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) {
      return true;
    }
    // A descriptor of -1 is passed over by poll.
    pollfd descriptors[] = {{.fd = wake_, .events = POLLIN, .revents = 0},
                            {.fd = socket, .events = POLLIN, .revents = 0}};
    const int ready = ::poll(descriptors, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready > 0 && descriptors[1].revents != 0) {
      input = true;
      return !stopping_.load();
    }
  }
  return false;
}

bool SetCopy::Busy(Keeping& keeping) {
  const Clock::time_point now = Clock::now();
  const std::uint64_t counted = lookups_.load(std::memory_order_relaxed);
  const double seconds = std::chrono::duration<double>(now - keeping.countedAt).count();
  const bool busy = settings_.busyLookups == 0 ||
                    (seconds > 0 && static_cast<double>(counted - keeping.counted) >=
                                        static_cast<double>(settings_.busyLookups) * seconds);
  keeping.counted = counted;
  keeping.countedAt = now;
  if (busy) {
    keeping.busyAt = now;
  }
  return busy;
}

void SetCopy::Settle(Keeping& keeping, Step step) {
  switch (step) {
    case Step::kDone:
      break;
    case Step::kRefused:
      Withdraw();
      keeping.copied = false;
      keeping.stale = false;
      break;
    case Step::kLost:
      Lose(keeping, kRetryLost);
      break;
    case Step::kShut:
      Lose(keeping, kRetryRefused);
      break;
  }
}

SetCopy::Step SetCopy::Start(Keeping& keeping) {
  const Clock::time_point now = Clock::now();
  if (!keeping.connection.Connect(now + limits_.answerLimit).ok()) {
    return Step::kLost;
  }
  // Before the copy's snapshot, so that every write after it notifies this session. A hot
  // standby refuses it.
  if (const Outcome listened = Ask(keeping, format::kListen, {}); !listened.ok()) {
    return keeping.connection.Connected() ? Step::kShut : Step::kLost;
  }
  keeping.stale = true;
  keeping.nextLook = Clock::now() + settings_.lookEvery;
  return Step::kDone;
}

SetCopy::Step SetCopy::Read(Keeping& keeping) {
  keeping.readAt = Clock::now();
  const Parameter name[] = {{.bytes = link_.set, .binary = false}};
  Result set;
  auto records = std::make_unique<Records>();
  Step step =
      Ask(keeping, format::kBeginRead, {}).ok() && Ask(keeping, format::kLookAtSet, name, &set).ok()
          ? Step::kDone
          : Step::kLost;
  if (step == Step::kDone) {
    keeping.setId = PQntuples(set.get()) == 1 ? ReadInt4(set.get(), 0, 0) : 0;
    keeping.rowVersion = PQntuples(set.get()) == 1 ? ReadInt8(set.get(), 0, 6) : 0;
    if (keeping.setId == 0 || !Supported(DefinitionOf(set.get()))) {
      step = Step::kRefused;
    } else if (!ReadBool(set.get(), 0, 7)) {
      step = Step::kShut;
    } else {
      step = ReadRecords(keeping, keeping.setId, *records);
    }
  }
  if (step == Step::kDone) {
    step = Ask(keeping, format::kCommit, {}).ok() ? Step::kDone : Step::kLost;
  } else if (step != Step::kLost) {
    step = Ask(keeping, format::kRollback, {}).ok() ? step : Step::kLost;
  }
  if (step != Step::kDone) {
    return step;
  }
  // A write notified during the read may have committed after its snapshot: read again before
  // any lookup trusts it.
  if (Notified(keeping)) {
    keeping.stale = true;
    return Step::kDone;
  }
  keeping.copied = true;
  keeping.stale = false;
  Publish(std::move(records), keeping.connection.Socket());
  return Step::kDone;
}

SetCopy::Step SetCopy::ReadRecords(Keeping& keeping, std::int32_t setId, Records& records) {
  const std::string id = Int4(setId);
  const Parameter set[] = {{.bytes = id}};
  Result counted;
  if (!Ask(keeping, format::kCount, set, &counted).ok()) {
    return Step::kLost;
  }
  const std::int64_t count = ReadInt8(counted.get(), 0, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > settings_.mostRecords) {
    return Step::kRefused;
  }
  records.reserve(static_cast<std::size_t>(count));
  if (!Ask(keeping, format::kOpenScan, set).ok()) {
    return Step::kLost;
  }
  for (;;) {
    Result batch;
    if (stopping_.load() || !Ask(keeping, format::kFetchScan, {}, &batch).ok()) {
      return Step::kLost;
    }
    const int rows = PQntuples(batch.get());
    for (int row = 0; row < rows; ++row) {
      // Checked as a search checks its row; keys in strictly ascending order, and no more rows
      // than the snapshot counted.
      if (CheckRow(batch.get(), row) != RowDamage::kIntact ||
          records.size() == static_cast<std::size_t>(count)) {
        return Step::kRefused;
      }
      CopiedRecord copied;
      std::memcpy(copied.record.data(), PQgetvalue(batch.get(), row, format::kRecordColumn),
                  kRecordLength);
      if (!records.empty() &&
          std::memcmp(records.back().record.data(), copied.record.data(), kKeyLength) >= 0) {
        return Step::kRefused;
      }
      copied.checksum =
          static_cast<std::uint32_t>(ReadInt8(batch.get(), row, format::kChecksumColumn));
      records.push_back(copied);
    }
    if (rows < format::kScanBatch) {
      break;
    }
  }
  return records.size() == static_cast<std::size_t>(count) ? Step::kDone : Step::kRefused;
}

SetCopy::Step SetCopy::Look(Keeping& keeping) {
  const Parameter name[] = {{.bytes = link_.set, .binary = false}};
  Result set;
  if (!Ask(keeping, format::kLookAtSet, name, &set).ok()) {
    return Step::kLost;
  }
  const bool present = PQntuples(set.get()) == 1;
  if (present && !ReadBool(set.get(), 0, 7)) {
    return Step::kShut;
  }
  if (present ? ReadInt4(set.get(), 0, 0) != keeping.setId ||
                    ReadInt8(set.get(), 0, 6) != keeping.rowVersion
              : keeping.setId != 0) {
    current_.store(false);
    keeping.stale = true;
  }
  return Step::kDone;
}

bool SetCopy::Notified(Keeping& keeping) {
  const std::string mine = std::to_string(keeping.setId);
  bool notified = false;
  for (const std::string& payload : keeping.connection.TakeNotifications(format::kUpdateChannel)) {
    notified = notified || keeping.setId == 0 || payload == mine;
  }
  return notified;
}

Outcome SetCopy::Ask(Keeping& keeping, const format::Statement& statement,
                     std::span<const Parameter> parameters, Result* result) {
  const Clock::time_point now = Clock::now();
  const std::optional<std::chrono::milliseconds> hostLimit = keeping.connection.hostLimit();
  waitingSince_.store(Ticks(now), std::memory_order_relaxed);
  Outcome outcome = keeping.connection.Run(statement, parameters, now + limits_.answerLimit, result,
                                           hostLimit ? now + *hostLimit : Clock::time_point::max());
  waitingSince_.store(0, std::memory_order_relaxed);
  return outcome;
}

void SetCopy::Withdraw() {
  current_.store(false);
  std::unique_ptr<const Records> gone;
  {
    const std::unique_lock lock(mutex_);
    gone = std::move(records_);
    socket_ = -1;
  }
}

void SetCopy::Lose(Keeping& keeping, std::chrono::milliseconds retryAfter) {
  Withdraw();
  keeping.connection.Drop();
  keeping.copied = false;
  keeping.stale = false;
  keeping.retryAt = Clock::now() + retryAfter;
}

void SetCopy::Publish(std::unique_ptr<const Records> records, int socket) {
  std::unique_ptr<const Records> old;
  {
    const std::unique_lock lock(mutex_);
    old = std::move(records_);
    records_ = std::move(records);
    socket_ = socket;
  }
  current_.store(true, std::memory_order_release);
}

std::shared_ptr<SetCopy> CopyRegistry::For(const link::Link& link) {
  std::vector<std::shared_ptr<SetCopy>> ended;
  std::shared_ptr<SetCopy> copy;
  {
    const std::lock_guard lock(mutex_);
    for (auto entry = copies_.begin(); entry != copies_.end();) {
      if (entry->second.use_count() == 1 && !entry->second->Active()) {
        ended.push_back(std::move(entry->second));
        entry = copies_.erase(entry);
      } else {
        ++entry;
      }
    }
    std::shared_ptr<SetCopy>& held = copies_[{link.conninfo, link.set}];
    if (held == nullptr) {
      held = std::make_shared<SetCopy>(link, limits_, settings_);
    }
    copy = held;
  }
  return copy;  // the copies ended are stopped here, outside the lock
}

}  // namespace recordmanager::postgresql
