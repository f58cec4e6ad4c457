/*
 * Checks the frame encoders and decoders against each other, without a socket. One test sends each
 * kind of frame through both directions, one alters a good call payload a byte or a length at a
 * time and expects a refusal, and one probes the limits of the length prefix and of the largest
 * frames. The decoders take payloads, so the frames go through Payload first to lose their prefix.
 */
#include "recordmanager/protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace recordmanager {
namespace {

std::vector<std::uint8_t> Payload(const std::vector<std::uint8_t>& frame) {
  return {frame.begin() + kLengthPrefixSize, frame.end()};
}

TEST(ProtocolTest, CallAndReplyRoundTrip) {
  PositionBlock position{};
  // Marks both ends of the block, so that a position read from a shifted offset would not compare
  // equal.
  position[0] = 7;
  position[127] = 9;
  const std::vector<std::uint8_t> data = {1, 2, 3};
  const std::vector<std::uint8_t> key = {'A', 'B', 0};
  std::vector<std::uint8_t> frame;
  // 513 is 0x0201, whose two bytes differ, so a swapped byte order would show. The offered length
  // of 96 differs from the 3 data bytes sent, which shows that the two travel separately.
  EncodeCall(513, -2, 0xff, 96, position, data, key, frame);
  std::size_t length = 0;
  ASSERT_TRUE(DecodeLength(std::span<const std::uint8_t, 4>(frame.data(), 4), length));
  EXPECT_EQ(length, frame.size() - kLengthPrefixSize);
  FrameKind kind{};
  CallFrame call;
  ASSERT_TRUE(DecodeRequest(Payload(frame), kind, call));
  EXPECT_EQ(kind, FrameKind::kCall);
  EXPECT_EQ(call.processId, 513);
  EXPECT_EQ(call.operation, -2);
  EXPECT_EQ(call.keyNumber, 0xff);
  EXPECT_EQ(call.dataLength, 96);
  EXPECT_EQ(call.position, position);
  EXPECT_EQ(call.data, data);
  EXPECT_EQ(call.key, key);

  ReplyFrame reply;
  reply.status = -5;
  reply.processId = 65535;
  reply.dataLength = 12;
  reply.position = position;
  reply.data = {9, 8};
  reply.key = {'K'};
  EncodeReply(reply, frame);
  ReplyFrame decoded;
  ASSERT_TRUE(DecodeReply(Payload(frame), decoded));
  EXPECT_EQ(decoded.status, -5);
  EXPECT_EQ(decoded.processId, 65535);
  EXPECT_EQ(decoded.dataLength, 12);
  EXPECT_EQ(decoded.position, position);
  EXPECT_EQ(decoded.data, reply.data);
  EXPECT_EQ(decoded.key, reply.key);

  // Reuses the frame that held the reply, so this also needs the encoder to discard the old
  // contents.
  EncodeUnload(frame);
  ASSERT_TRUE(DecodeRequest(Payload(frame), kind, call));
  EXPECT_EQ(kind, FrameKind::kUnload);
}

TEST(ProtocolTest, RefusesMalformedPayloads) {
  PositionBlock position{};
  const std::vector<std::uint8_t> data(4, 0);
  const std::vector<std::uint8_t> key(3, 0);
  std::vector<std::uint8_t> frame;
  EncodeCall(0, 0, 0, 4, position, data, key, frame);
  const std::vector<std::uint8_t> good = Payload(frame);
  // The offsets of the data-size and key-size fields.
  const std::size_t dataSizeAt = 2 + 2 + 2 + 1 + 1 + 2 + kPositionBlockSize;
  // The offsets come to 138 and 140 in the payload. Each case overwrites only the low byte of its
  // field, which is enough for sizes as small as 4 and 3.
  const std::size_t keySizeAt = dataSizeAt + 2;

  struct Case {
    const char* what;
    std::size_t offset;
    std::uint8_t value;
    int cut;  // bytes removed from the end, or -1 for one byte added
  };
  // With a data size of 5, the data takes one key byte and the key is then a byte short; with a
  // key size of 2, one byte is left over. The last two cases write the version that is already
  // there, so only the payload's length is wrong.
  const Case cases[] = {
      {"another version", 0, 2, 0},
      {"unknown kind", 1, 9, 0},
      {"a reply sent as a request", 1, 3, 0},
      {"data size one more than sent", dataSizeAt, 5, 0},
      {"key size one less than sent", keySizeAt, 2, 0},
      {"cut off in the key", 0, 1, 1},
      {"a byte left over", 0, 1, -1},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> payload = good;
    payload[c.offset] = c.value;
    if (c.cut > 0) {
      payload.resize(payload.size() - static_cast<std::size_t>(c.cut));
    } else if (c.cut < 0) {
      payload.push_back(0);
    }
    FrameKind kind{};
    CallFrame call;
    EXPECT_FALSE(DecodeRequest(payload, kind, call)) << c.what;
  }
  FrameKind kind{};
  CallFrame call;
  // The unaltered payload must pass, or the refusals above could have had some other cause.
  EXPECT_TRUE(DecodeRequest(good, kind, call));

  // A key over the limit is refused even when the payload holds it.
  const std::vector<std::uint8_t> longKey(kMaxKeySize + 1, 'x');
  EncodeCall(0, 0, 0, 0, position, {}, longKey, frame);
  EXPECT_FALSE(DecodeRequest(Payload(frame), kind, call));
  const std::vector<std::uint8_t> longestKey(kMaxKeySize, 'x');
  // Exactly 4096 bytes is still accepted, which fixes the limit as inclusive.
  EncodeCall(0, 0, 0, 0, position, {}, longestKey, frame);
  EXPECT_TRUE(DecodeRequest(Payload(frame), kind, call));
}

TEST(ProtocolTest, LengthPrefixLimits) {
  struct Case {
    std::size_t length;
    bool good;
  };
  // Both sides of each limit: 2 bytes just hold a version and a kind, and kMaxPayload itself is
  // allowed. The last value sets every bit of the prefix.
  const Case cases[] = {
      {0, false},         {1, false}, {2, true}, {kMaxPayload, true}, {kMaxPayload + 1, false},
      {0xffffffff, false}};
  for (const Case& c : cases) {
    std::array<std::uint8_t, 4> prefix{};
    for (std::size_t i = 0; i < 4; ++i) {
      // Builds the prefix by hand, low byte first, so that lengths no encoder would produce can be
      // tried: kMaxPayload, 69775, becomes 0x8f, 0x10, 0x01, 0x00.
      prefix[i] = static_cast<std::uint8_t>((c.length >> (8 * i)) & 0xff);
    }
    std::size_t length = 0;
    EXPECT_EQ(DecodeLength(prefix, length), c.good) << c.length;
  }
  // The largest request and the largest reply both fit.
  PositionBlock position{};
  const std::vector<std::uint8_t> data(kMaxDataSize, 1);
  const std::vector<std::uint8_t> key(kMaxKeySize, 2);
  std::vector<std::uint8_t> frame;
  // The payload is 142 bytes of fields, 65535 of data and 4096 of key, 69773 in all, which is
  // within kMaxPayload. The reply below has 140 bytes of fields and comes to 69771.
  EncodeCall(1, 11, 0, 65535, position, data, key, frame);
  std::size_t length = 0;
  EXPECT_TRUE(DecodeLength(std::span<const std::uint8_t, 4>(frame.data(), 4), length));
  FrameKind kind{};
  CallFrame call;
  EXPECT_TRUE(DecodeRequest(Payload(frame), kind, call));
  ReplyFrame reply;
  reply.data = data;
  reply.key = key;
  EncodeReply(reply, frame);
  EXPECT_TRUE(DecodeLength(std::span<const std::uint8_t, 4>(frame.data(), 4), length));
}

}  // namespace
}  // namespace recordmanager
