// The daemon's wire format: length-prefixed binary frames over a stream socket.
//
//   frame   = length (u32) payload                     length = payload bytes, <= kMaxPayload
//   payload = version (u8) kind (u8) body
//   call    = processId (u16) operation (i16) keyNumber (u8) 0 (u8) dataLength (u16)
//             position (128) dataSize (u16) keySize (u16) data[dataSize] key[keySize]
//   unload  = (empty)
//   reply   = status (i16) processId (u16) dataLength (u16) position (128)
//             dataSize (u16) keySize (u16) data[dataSize] key[keySize]
//
// Integers are little-endian. A call carries the bytes of the caller's data buffer up to the
// offered data length and its whole key buffer, so that the daemon knows exactly how much the
// caller owns; a reply's data and key are never longer than the call's.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace recordmanager {

inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::size_t kPositionBlockSize = 128;
// Large enough for a full path name, which an Open carries in its key buffer.
inline constexpr std::size_t kMaxKeySize = 4096;
inline constexpr std::size_t kMaxDataSize = 65535;
inline constexpr std::size_t kCallHeaderSize = 2 + 2 + 2 + 1 + 1 + 2 + kPositionBlockSize + 4;
inline constexpr std::size_t kReplyHeaderSize = 2 + 2 + 2 + 2 + kPositionBlockSize + 4;
inline constexpr std::size_t kMaxPayload =
    2 + std::max(kCallHeaderSize, kReplyHeaderSize) + kMaxDataSize + kMaxKeySize;
inline constexpr std::size_t kLengthPrefixSize = 4;

enum class FrameKind : std::uint8_t { kCall = 1, kUnload = 2, kReply = 3 };

using PositionBlock = std::array<std::uint8_t, kPositionBlockSize>;

struct CallFrame {
  std::uint16_t processId = 0;
  std::int16_t operation = 0;
  std::uint8_t keyNumber = 0;
  std::uint16_t dataLength = 0;
  PositionBlock position{};
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> key;
};

struct ReplyFrame {
  std::int16_t status = 0;
  std::uint16_t processId = 0;
  std::uint16_t dataLength = 0;
  PositionBlock position{};
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> key;
};

// Each Encode function replaces `frame` with a whole frame, length prefix included. The sizes
// must be within the limits above (callers cut them first).
void EncodeCall(std::uint16_t processId, std::int16_t operation, std::uint8_t keyNumber,
                std::uint16_t dataLength,
                std::span<const std::uint8_t, kPositionBlockSize> position,
                std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,
                std::vector<std::uint8_t>& frame);
void EncodeUnload(std::vector<std::uint8_t>& frame);
void EncodeReply(const ReplyFrame& reply, std::vector<std::uint8_t>& frame);

// The payload length from a frame's 4-byte prefix; false when it exceeds kMaxPayload or is too
// short to hold a version and a kind.
bool DecodeLength(std::span<const std::uint8_t, kLengthPrefixSize> prefix, std::size_t& length);

// Decode one payload (without its length prefix). False for a malformed payload: another
// version, an unknown kind, sizes that disagree with the payload's length, or a key or data
// longer than the limits.
bool DecodeRequest(std::span<const std::uint8_t> payload, FrameKind& kind, CallFrame& call);
bool DecodeReply(std::span<const std::uint8_t> payload, ReplyFrame& reply);

}  // namespace recordmanager
