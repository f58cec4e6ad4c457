// The daemon's wire format: length-prefixed binary frames over a stream socket.
//
//   frame   = length (u32) payload                     length = payload bytes, <= kMaxPayload
//   payload = version (u8) kind (u8) body
//   call    = operation (i16) keyNumber (u8) dataLength (u16) dataCapacity (u16)
//             keyCapacity (u16) position (128) keySize (u16) key[keySize]
//   unload  = (empty)
//   reply   = status (i16) processId (u16) dataLength (u16) position (128)
//             dataSize (u16) keySize (u16) data[dataSize] key[keySize]
//
// Integers are little-endian. A call carries only what the daemon reads: the sizes of the
// caller's buffers (so that an answer never holds more than the caller owns) and the key bytes
// the operation takes in (an Open's full path name, a search's key), never the data buffer,
// which no operation reads. A reply's data is never longer than the call's data capacity and
// offered length, its key never longer than the call's key capacity. The session's process
// identifier travels only in replies: the connection itself tells the daemon whose call it is.
// The reply to an unload gives in its data length how many other sessions are still open, that
// is how many the unload waits for (0: the daemon unloads now).
//
// Two requests keep their layout whatever the protocol version, so that a loader or a Butil of
// any build can learn who a daemon left running is and have it unload: each is a payload of
// exactly kFixedVersion and its kind, and every daemon from this version on takes it whatever
// the version byte says (a status request as the first frame of a connection, an unload request
// at any point of a session).
//   status request = kFixedVersion (u8) 4 (u8)       answered by a status answer; kind 6
//                    instead is a loader's check, which also holds the daemon for the
//                    loader's program (server.h)
//   status answer  = version (u8) 5 (u8) protocol (u8) state (u8) pid (u32) startedAt (i64)
//                    othersOpen (u16) buildSize (u8) build[buildSize], then whatever a later
//                    version adds
//   unload request = kFixedVersion (u8) 2 (u8)       answered by a reply of which only the
//                    kind, the status and the data length (the sessions still open besides
//                    the caller's) count
// A daemon of an earlier version hangs up on a status request: it takes frames of its own
// version only. Version 1, the first, took the same unload request with its own version byte.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recordmanager/contract/contract.h"

namespace recordmanager {

inline constexpr std::uint8_t kProtocolVersion = 2;
// Large enough for a full path name, which an Open carries in its key buffer.
inline constexpr std::size_t kMaxKeySize = 4096;
inline constexpr std::size_t kMaxDataSize = 65535;
inline constexpr std::size_t kFrameHeaderSize = 2;  // version and kind
inline constexpr std::size_t kCallHeaderSize = 2 + 1 + 2 + 2 + 2 + kPositionBlockSize + 2;
inline constexpr std::size_t kReplyHeaderSize = 2 + 2 + 2 + kPositionBlockSize + 2 + 2;
inline constexpr std::size_t kMaxPayload =
    kFrameHeaderSize +
    std::max(kCallHeaderSize + kMaxKeySize, kReplyHeaderSize + kMaxDataSize + kMaxKeySize);
inline constexpr std::size_t kLengthPrefixSize = 4;

enum class FrameKind : std::uint8_t {
  kCall = 1,
  kUnload = 2,
  kReply = 3,
  kStatus = 4,
  kStatusAnswer = 5,
  kLoaderStatus = 6,
};

// The version byte of the requests whose layout never changes.
inline constexpr std::uint8_t kFixedVersion = 2;
// The versions before this one: an unload request goes to a daemon of one of them in its own
// version's layout.
inline constexpr std::array<std::uint8_t, 1> kEarlierVersions = {1};
// A status request or an unload request, length prefix included.
inline constexpr std::size_t kFixedRequestSize = kLengthPrefixSize + kFrameHeaderSize;

// What a daemon is doing, as its status answer says.
enum class DaemonState : std::uint8_t {
  kServing = 0,  // takes new sessions
  kLeaving = 1,  // unloading: its socket is gone, it serves the sessions it has and then ends
  kFull = 2,     // serves as many sessions as it can; this connection is hung up on
};

// Who a daemon is, from its status answer.
struct StatusAnswer {
  std::uint8_t protocol = 0;  // the daemon's protocol version
  DaemonState state = DaemonState::kServing;
  std::uint32_t pid = 0;
  std::int64_t startedAt = 0;    // seconds since 1970-01-01 UTC
  std::uint16_t othersOpen = 0;  // sessions open besides the one that asked
  std::string build;             // the daemon's program version
};

// A call as the daemon reads it; `key` points into the payload it was decoded from.
struct CallView {
  std::int16_t operation = 0;
  std::uint8_t keyNumber = 0;
  std::uint16_t dataLength = 0;    // offered by the caller
  std::uint16_t dataCapacity = 0;  // the caller's data buffer, in bytes
  std::uint16_t keyCapacity = 0;   // the caller's key buffer, in bytes
  PositionBlock position{};
  std::span<const std::uint8_t> key;
};

// An answer; `data` and `key` point into storage that outlives the encoding or, once decoded,
// into the payload.
struct ReplyView {
  Status status = 0;
  std::uint16_t processId = 0;
  std::uint16_t dataLength = 0;
  PositionBlock position{};
  std::span<const std::uint8_t> data;
  std::span<const std::uint8_t> key;
};

// Each Encode function replaces `frame` with a whole frame, length prefix included. A call's
// capacities are cut to what the wire can say (kMaxDataSize, kMaxKeySize); `key` must be within
// kMaxKeySize, and a reply's data and key within their limits.
void EncodeCall(const ParameterBlock& block, std::span<const std::uint8_t> key,
                std::vector<std::uint8_t>& frame);
// The unload request; `version` is the version byte, kFixedVersion but for a daemon of an earlier
// version (kEarlierVersions).
void EncodeUnload(std::vector<std::uint8_t>& frame, std::uint8_t version = kFixedVersion);
// A status request; `loader`: a loader's check (FrameKind::kLoaderStatus).
void EncodeStatusRequest(std::vector<std::uint8_t>& frame, bool loader = false);
void EncodeStatusAnswer(const StatusAnswer& answer, std::vector<std::uint8_t>& frame);
void EncodeReply(const ReplyView& reply, std::vector<std::uint8_t>& frame);

// True when the first kFixedRequestSize bytes of a connection are a status request; `loader`
// receives whether it is a loader's check.
bool IsStatusRequest(std::span<const std::uint8_t, kFixedRequestSize> bytes, bool& loader);

// The payload length from a frame's 4-byte prefix; false when it exceeds kMaxPayload or is too
// short to hold a version and a kind.
bool DecodeLength(std::span<const std::uint8_t, kLengthPrefixSize> prefix, std::size_t& length);

// Decode one payload (without its length prefix). False for a malformed payload: another
// version, an unknown kind, sizes that disagree with the payload's length, or a key or data
// longer than the limits. (An Open's key is the full path name, which may be longer than the
// caller's own key buffer; no answer writes more than the capacity.)
bool DecodeRequest(std::span<const std::uint8_t> payload, FrameKind& kind, CallView& call);
bool DecodeReply(std::span<const std::uint8_t> payload, ReplyView& reply);

// The answers to the requests of fixed layout, from a daemon of any version since they came
// in: false when the payload is not one.
bool DecodeStatusAnswer(std::span<const std::uint8_t> payload, StatusAnswer& answer);
bool DecodeUnloadAnswer(std::span<const std::uint8_t> payload, Status& status,
                        std::uint16_t& othersOpen);

}  // namespace recordmanager
