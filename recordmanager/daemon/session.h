// One session's calls, carried out against the storage engine: the record manager's
// operations without any socket, so the daemon's threads only move frames.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "recordmanager/contract/protocol.h"
#include "recordmanager/engine/storage_engine.h"

namespace recordmanager {

inline constexpr std::size_t kMaxFilesPerSession = 64;

class Session {
 public:
  explicit Session(StorageEngine& engine) : engine_(engine) {}

  // Carries out `call` and fills `reply` (all but the process identifier); the reply's data and
  // key point into this session's storage until the next call. A reply's key is never longer
  // than the call's key capacity, its data never longer than the data capacity or the offered
  // data length. Returns true when the operation ends the session (Stop).
  bool Handle(const CallView& call, ReplyView& reply);

  // No call has come for a while: the open files let go of what they hold between calls.
  void Idle();

 private:
  // An open file, or one whose open could not reach its server (status 39: its path is kept,
  // and the file is opened at its next call), or neither (free).
  struct Slot {
    std::unique_ptr<StorageFile> file;
    std::string pending;
    std::uint32_t generation = 0;

    bool used() const { return file != nullptr || !pending.empty(); }
  };
  Status Open(const CallView& call, ReplyView& reply);
  Status Close(const CallView& call, ReplyView& reply);
  Status GetLessThanOrEqual(const CallView& call, ReplyView& reply);
  // The slot the position block names, or nullptr when it names no open file of this session.
  Slot* FileOf(const PositionBlock& position);
  // The slot's file, opened now when its open was put off; the status of that open otherwise.
  Status Opened(Slot& slot);

  StorageEngine& engine_;
  std::vector<Slot> slots_;
  Record found_{};  // the record a search answers with
};

}  // namespace recordmanager
