#include "recordmanager/daemon/session.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace recordmanager {

namespace {

// The position block of an open file: a mark, the slot and its generation; the rest is zero.
constexpr std::uint32_t kPositionMark = 0x6d526d46;  // "FmRm"

// Copies bytes because the offset within the block need not be aligned for a 32-bit value; GetU32
// reads back in the same native byte order.
void PutU32(PositionBlock& position, std::size_t offset, std::uint32_t value) {
  std::memcpy(position.data() + offset, &value, sizeof(value));
}

std::uint32_t GetU32(const PositionBlock& position, std::size_t offset) {
  std::uint32_t value = 0;
  std::memcpy(&value, position.data() + offset, sizeof(value));
  return value;
}

}  // namespace

bool Session::Handle(const CallView& call, ReplyView& reply) {
  // These defaults come before the dispatch so that a refused call hands back the caller's block
  // unchanged, with no data and no key.
  reply.position = call.position;
  // Operations that return no data leave the caller's data length as it was: the next
  // operation is offered the same length.
  reply.dataLength = call.dataLength;
  reply.data = {};
  reply.key = {};
  switch (call.operation) {
    case kOperationOpen:
      reply.status = Open(call, reply);
      return false;
    case kOperationClose:
      reply.status = Close(call, reply);
      return false;
    case kOperationGetLessThanOrEqual:
      reply.status = GetLessThanOrEqual(call, reply);
      return false;
    case kOperationStop:
      slots_.clear();
      reply.status = kStatusSuccess;
      return true;
    default:
      reply.status = kStatusInvalidOperation;
      return false;
  }
}

void Session::Idle() {
  for (Slot& slot : slots_) {
    if (slot.file) {
      slot.file->Idle();
    }
  }
}

Session::Slot* Session::FileOf(const PositionBlock& position) {
  if (GetU32(position, 0) != kPositionMark) {
    return nullptr;
  }
  const std::uint32_t index = GetU32(position, 4);
  if (index >= slots_.size() || !slots_[index].used() ||
      slots_[index].generation != GetU32(position, 8)) {
    return nullptr;
  }
  return &slots_[index];
}

Status Session::Open(const CallView& call, ReplyView& reply) {
  if (call.keyNumber != 0) {
    return kStatusInvalidKeyNumber;
  }
  const auto end = std::find(call.key.begin(), call.key.end(), std::uint8_t{0});
  const std::string path(call.key.begin(), end);
  // The client resolves the name against its own directory; the daemon's is not the caller's.
  if (path.empty() || path.front() != '/') {
    return kStatusInvalidFileName;
  }
  // A position block that still names an open file is being reused: that file is closed.
  if (Slot* previous = FileOf(call.position)) {
    previous->file.reset();
    previous->pending.clear();
  }
  auto free =
      std::find_if(slots_.begin(), slots_.end(), [](const Slot& slot) { return !slot.used(); });
  if (free == slots_.end()) {
    if (slots_.size() >= kMaxFilesPerSession) {
      return kStatusTooManyOpenFiles;
    }
    free = slots_.insert(slots_.end(), Slot{});
  }
  std::unique_ptr<StorageFile> file;
  const Status status = engine_.Open(path, OpenMode::kReadOnlyUse, file).status;
  if (status == kStatusServerUnreachable) {
    // A link whose server cannot be reached now: the open is made at the file's next call, and
    // each call until then gives 39, so that a viewer started while its server is down finds
    // its records once the server answers (a failed open would leave it with no file at all).
    free->pending = path;
  } else if (status != kStatusSuccess) {
    return status;
  } else {
    free->file = std::move(file);
  }
  ++free->generation;
  reply.position.fill(0);
  PutU32(reply.position, 0, kPositionMark);
  PutU32(reply.position, 4, static_cast<std::uint32_t>(free - slots_.begin()));
  PutU32(reply.position, 8, free->generation);
  return kStatusSuccess;
}

Status Session::Close(const CallView& call, ReplyView& reply) {
  Slot* slot = FileOf(call.position);
  if (slot == nullptr) {
    return kStatusFileNotOpen;
  }
  slot->file.reset();
  slot->pending.clear();
  reply.position.fill(0);
  return kStatusSuccess;
}

Status Session::Opened(Slot& slot) {
  if (slot.file) {
    return kStatusSuccess;
  }
  const Status status = engine_.Open(slot.pending, OpenMode::kReadOnlyUse, slot.file).status;
  if (status == kStatusSuccess) {
    slot.pending.clear();
  } else {
    slot.file.reset();
  }
  return status;
}

Status Session::GetLessThanOrEqual(const CallView& call, ReplyView& reply) {
  Slot* slot = FileOf(call.position);
  if (slot == nullptr) {
    return kStatusFileNotOpen;
  }
  if (call.keyNumber != 0) {
    return kStatusInvalidKeyNumber;
  }
  if (call.keyCapacity < kKeyLength || call.key.size() < kKeyLength) {
    return kStatusKeyBufferTooShort;
  }
  if (std::min(call.dataLength, call.dataCapacity) < kRecordLength) {
    return kStatusDataBufferTooShort;
  }
  if (const Status opened = Opened(*slot); opened != kStatusSuccess) {
    return opened;
  }
  Key key{};
  std::copy_n(call.key.begin(), kKeyLength, key.begin());
  const Status status = slot->file->GetLessThanOrEqual(key, found_);
  if (status != kStatusSuccess) {
    return status;
  }
  reply.data = found_;
  reply.dataLength = static_cast<std::uint16_t>(kRecordLength);
  reply.key = std::span<const std::uint8_t>(found_).first(kKeyLength);
  return kStatusSuccess;
}

}  // namespace recordmanager
