// One session's requests, carried out against the storage engine: the record manager's
// operations without any socket, so the daemon's threads only move frames.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "recordmanager/protocol.h"
#include "recordmanager/storage_engine.h"

namespace recordmanager {

inline constexpr std::int16_t kOperationOpen = 0;
inline constexpr std::int16_t kOperationClose = 1;
inline constexpr std::int16_t kOperationGetLessOrEqual = 11;
inline constexpr std::int16_t kOperationStop = 25;

inline constexpr std::size_t kMaxFilesPerSession = 64;

class Session {
 public:
  explicit Session(StorageEngine& engine) : engine_(engine) {}

  // Carries out `call` and fills `reply` (all but the process identifier). A reply's data and
  // key are never longer than the call's, and its data never longer than the offered data
  // length. Returns true when the operation ends the session (Stop).
  bool Handle(const CallFrame& call, ReplyFrame& reply);

  std::size_t OpenFiles() const;

 private:
  struct Slot {
    std::unique_ptr<StorageFile> file;
    std::uint32_t generation = 0;
  };
  Status Open(const CallFrame& call, ReplyFrame& reply);
  Status Close(const CallFrame& call, ReplyFrame& reply);
  Status GetLessOrEqual(const CallFrame& call, ReplyFrame& reply);
  // The slot the position block names, or nullptr when it names no open file of this session.
  Slot* FileOf(const PositionBlock& position);

  StorageEngine& engine_;
  std::vector<Slot> slots_;
};

}  // namespace recordmanager
