#include "recordmanager/contract/protocol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace recordmanager {
namespace {

// Copies what follows the four prefix bytes, so `frame` must hold at least those. Decoded `key`
// and `data` spans point into the returned vector: a test that reads them keeps it in a named
// variable, while one that passes it as a temporary looks afterwards only at values held outside
// the payload.
std::vector<std::uint8_t> Payload(const std::vector<std::uint8_t>& frame) {
  return {frame.begin() + kLengthPrefixSize, frame.end()};
}

// std::span has no operator==, so a decoded view is copied into a vector before EXPECT_EQ compares
// it byte by byte.
std::vector<std::uint8_t> Bytes(std::span<const std::uint8_t> view) {
  return {view.begin(), view.end()};
}

// A caller's buffers and the block that carries them.
struct Caller {
  PositionBlock position{};
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> key;
  // Declared last because it is initialised from the three members above, which must exist by
  // then. It refers to this object's buffers, so a copied Caller would carry a block that still
  // points into the original.
  ParameterBlock block;

  Caller(std::size_t dataSize, std::size_t keySize)
      : data(dataSize),
        key(keySize),
        block{.dataBuffer = data, .positionBlock = position, .keyBuffer = key} {}
};

TEST(ProtocolTest, CallAndReplyRoundTrip) {
  Caller caller(200, 13);
  caller.position[0] = 7;
  caller.position[127] = 9;
  // A negative operation and the highest key number show that the first keeps its sign over the
  // wire and the second does not gain one.
  caller.block.operation = -2;
  caller.block.keyNumber = 0xff;
  // The offered length (96) differs from the buffer's size (200), and the three key bytes sent
  // from the key buffer's 13, so a mix-up between a length and a capacity shows in the checks
  // below.
  caller.block.dataLength = 96;
  const std::vector<std::uint8_t> key = {'A', 'B', 0};
  std::vector<std::uint8_t> frame;
  EncodeCall(caller.block, key, frame);
  std::size_t length = 0;
  ASSERT_TRUE(DecodeLength(std::span<const std::uint8_t, 4>(frame.data(), 4), length));
  EXPECT_EQ(length, frame.size() - kLengthPrefixSize);
  // Only the key bytes travel; the data buffer's size does, its bytes never.
  EXPECT_EQ(length, kFrameHeaderSize + kCallHeaderSize + key.size());
  FrameKind kind{};
  CallView call;
  // Named rather than passed as a temporary, since call.key is read further down and points into
  // it.
  const std::vector<std::uint8_t> payload = Payload(frame);
  ASSERT_TRUE(DecodeRequest(payload, kind, call));
  EXPECT_EQ(kind, FrameKind::kCall);
  EXPECT_EQ(call.operation, -2);
  EXPECT_EQ(call.keyNumber, 0xff);
  EXPECT_EQ(call.dataLength, 96);
  EXPECT_EQ(call.dataCapacity, 200);
  EXPECT_EQ(call.keyCapacity, 13);
  EXPECT_EQ(call.position, caller.position);
  EXPECT_EQ(Bytes(call.key), key);

  const std::vector<std::uint8_t> data = {9, 8};
  const std::vector<std::uint8_t> replyKey = {'K'};
  ReplyView reply;
  reply.status = -5;
  reply.processId = 65535;
  // Deliberately not the size of `data`, which is two bytes: the data length is a field of its own
  // and must not be derived from the bytes carried.
  reply.dataLength = 12;
  reply.position = caller.position;
  reply.data = data;
  reply.key = replyKey;
  EncodeReply(reply, frame);
  ReplyView decoded;
  const std::vector<std::uint8_t> replyPayload = Payload(frame);
  ASSERT_TRUE(DecodeReply(replyPayload, decoded));
  EXPECT_EQ(decoded.status, -5);
  EXPECT_EQ(decoded.processId, 65535);
  EXPECT_EQ(decoded.dataLength, 12);
  EXPECT_EQ(decoded.position, caller.position);
  EXPECT_EQ(Bytes(decoded.data), data);
  EXPECT_EQ(Bytes(decoded.key), replyKey);

  EncodeUnload(frame);
  ASSERT_TRUE(DecodeRequest(Payload(frame), kind, call));
  EXPECT_EQ(kind, FrameKind::kUnload);
}

TEST(ProtocolTest, RefusesMalformedPayloads) {
  Caller caller(96, 12);
  const std::vector<std::uint8_t> key(3, 0);
  std::vector<std::uint8_t> frame;
  EncodeCall(caller.block, key, frame);
  const std::vector<std::uint8_t> good = Payload(frame);
  // The offset of the key-size field.
  const std::size_t keySizeAt = kFrameHeaderSize + 2 + 1 + 2 + 2 + 2 + kPositionBlockSize;

  // One damaged copy of the good payload: the byte at `offset` becomes `value`, then the end is
  // cut or extended. The last two cases write the version byte that is already there, so only
  // their length is wrong.
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint8_t value;
    int cut;  // bytes removed from the end, or -1 for one byte added
  };
  const Case cases[] = {
      {"another version", 0, 1, 0},
      {"the next version", 0, kProtocolVersion + 1, 0},
      {"unknown kind", 1, 9, 0},
      {"a reply sent as a request", 1, 3, 0},
      {"key size one more than sent", keySizeAt, 4, 0},
      {"key size one less than sent", keySizeAt, 2, 0},
      {"cut off in the key", 0, kProtocolVersion, 1},
      {"a byte left over", 0, kProtocolVersion, -1},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> payload = good;
    payload[c.offset] = c.value;
    if (c.cut > 0) {
      payload.resize(payload.size() - static_cast<std::size_t>(c.cut));
    } else if (c.cut < 0) {
      payload.push_back(0);
    }
    // Fresh for each case, so nothing decoded from an earlier payload carries over.
    FrameKind kind{};
    CallView call;
    EXPECT_FALSE(DecodeRequest(payload, kind, call)) << c.what;
  }
  FrameKind kind{};
  CallView call;
  // The undamaged payload has to decode, or the refusals above could all come from some other
  // defect in it. With a three-byte key it is 2 + 139 + 3 = 144 bytes long, its key-size field at
  // offset 139.
  EXPECT_TRUE(DecodeRequest(good, kind, call));

  // A key over the limit is refused even when the payload holds it and the caller's buffer is
  // said to be large enough.
  Caller large(0, 70000);
  // 4097 bytes still fit the 16-bit key-size field and the whole payload, so the size agrees with
  // the length and only the check against kMaxKeySize can refuse it.
  const std::vector<std::uint8_t> longKey(kMaxKeySize + 1, 'x');
  EncodeCall(large.block, longKey, frame);
  EXPECT_FALSE(DecodeRequest(Payload(frame), kind, call));
  const std::vector<std::uint8_t> longestKey(kMaxKeySize, 'x');
  EncodeCall(large.block, longestKey, frame);
  EXPECT_TRUE(DecodeRequest(Payload(frame), kind, call));
  // The caller's key buffer has 70000 bytes, more than a 16-bit field can hold; without the cut to
  // 4096 the capacity would wrap to 4464.
  EXPECT_EQ(call.keyCapacity, kMaxKeySize) << "capacities are cut to what the wire can say";

  // A reply with a key over the limit, or sizes that disagree with its length.
  ReplyView reply;
  reply.key = longKey;
  EncodeReply(reply, frame);
  ReplyView decoded;
  EXPECT_FALSE(DecodeReply(Payload(frame), decoded));
  const std::vector<std::uint8_t> data(96, 1);
  // Drops the overlong key, so that the missing last data byte is the only reason for the next
  // refusal.
  reply.key = {};
  reply.data = data;
  EncodeReply(reply, frame);
  std::vector<std::uint8_t> cut = Payload(frame);
  cut.pop_back();
  EXPECT_FALSE(DecodeReply(cut, decoded));
  EXPECT_TRUE(DecodeReply(Payload(frame), decoded));
}

// The status request and the unload request never change their layout, and every version
// takes them whatever their version byte; the answers are read from any version.
TEST(ProtocolTest, RequestsOfFixedLayout) {
  std::vector<std::uint8_t> frame;
  EncodeStatusRequest(frame);
  // Length 2 as a little-endian u32, then version and kind. The bytes are written out because a
  // change made to encoder and decoder alike would pass a round trip and still break programs of
  // other builds.
  EXPECT_EQ(frame, (std::vector<std::uint8_t>{2, 0, 0, 0, 2, 4}));
  EncodeStatusRequest(frame, true);
  EXPECT_EQ(frame, (std::vector<std::uint8_t>{2, 0, 0, 0, 2, 6}));
  EncodeUnload(frame);
  EXPECT_EQ(frame, (std::vector<std::uint8_t>{2, 0, 0, 0, 2, 2}));
  // To a daemon of version 1 only the version byte differs; length and kind stay as they are.
  EncodeUnload(frame, kEarlierVersions[0]);
  EXPECT_EQ(frame, (std::vector<std::uint8_t>{2, 0, 0, 0, 1, 2}));

  struct Case {
    std::vector<std::uint8_t> bytes;
    bool status;  // a status request
    bool loader;  // a loader's check
    bool unload;  // decoded as an unload request
  };
  const Case cases[] = {
      {{2, 0, 0, 0, 2, 4}, true, false, false},
      {{2, 0, 0, 0, 7, 4}, true, false, false},  // a later version's
      {{2, 0, 0, 0, 2, 6}, true, true, false},
      {{2, 0, 0, 0, 2, 2}, false, false, true},
      {{2, 0, 0, 0, 1, 2}, false, false, true},
      {{2, 0, 0, 0, 9, 2}, false, false, true},
      // Near misses.
      {{3, 0, 0, 0, 2, 4}, false, false, false},
      {{2, 0, 0, 1, 2, 4}, false, false, false},
      {{2, 0, 0, 0, 2, 5}, false, false, false},
      {{2, 0, 0, 0, 2, 7}, false, false, false},
      {{2, 0, 0, 0, 2, 3}, false, false, false},
  };
  for (const Case& c : cases) {
    const std::string shown = std::to_string(c.bytes[0]) + "," + std::to_string(c.bytes[4]) + "," +
                              std::to_string(c.bytes[5]);
    bool loader = false;
    // The span has a fixed extent, so `bytes` in each case must hold exactly six bytes.
    EXPECT_EQ(IsStatusRequest(std::span<const std::uint8_t, kFixedRequestSize>(c.bytes.data(),
                                                                               kFixedRequestSize),
                              loader),
              c.status)
        << shown;
    // `loader` is compared only for status requests; what it holds after a refusal is left open.
    EXPECT_EQ(loader && c.status, c.loader) << shown;
    FrameKind kind{};
    CallView call;
    // Payload drops the prefix, so a near miss with a wrong length tests IsStatusRequest alone. An
    // unload request must decode with version byte 1, 2 or 9, although a call with a version other
    // than the current one is refused.
    const bool decoded = DecodeRequest(Payload(c.bytes), kind, call);
    EXPECT_EQ(decoded && kind == FrameKind::kUnload, c.unload) << shown;
  }
  // An unload request with a body is not one.
  FrameKind kind{};
  CallView call;
  EXPECT_FALSE(DecodeRequest(std::vector<std::uint8_t>{2, 2, 0}, kind, call));
}

TEST(ProtocolTest, AnswersOfFixedLayout) {
  const StatusAnswer sent{.protocol = kProtocolVersion,
                          .state = DaemonState::kLeaving,
                          .pid = 0x12345678,
                          .startedAt = 1798000000,
                          .othersOpen = 513,
                          .build = "1.0.0"};
  std::vector<std::uint8_t> frame;
  EncodeStatusAnswer(sent, frame);
  StatusAnswer got;
  ASSERT_TRUE(DecodeStatusAnswer(Payload(frame), got));
  EXPECT_EQ(got.protocol, sent.protocol);
  EXPECT_EQ(got.state, sent.state);
  EXPECT_EQ(got.pid, sent.pid);
  EXPECT_EQ(got.startedAt, sent.startedAt);
  EXPECT_EQ(got.othersOpen, sent.othersOpen);
  EXPECT_EQ(got.build, sent.build);
  // A build text is one byte's count long at most: a longer one is cut, never wrapped round.
  for (const std::size_t size : {std::size_t{255}, std::size_t{256}, std::size_t{511}}) {
    StatusAnswer built = sent;
    built.build.assign(size, 'v');
    std::vector<std::uint8_t> answer;
    EncodeStatusAnswer(built, answer);
    ASSERT_TRUE(DecodeStatusAnswer(Payload(answer), got)) << size;
    EXPECT_EQ(got.build, std::string(255, 'v')) << size;
    EXPECT_EQ(answer.size(), frame.size() - sent.build.size() + 255) << size;
  }
  // What a later version adds is passed over; a cut answer, or another kind, is refused.
  std::vector<std::uint8_t> longer = Payload(frame);
  longer.insert(longer.end(), {1, 2, 3});
  longer[0] = kProtocolVersion + 1;
  EXPECT_TRUE(DecodeStatusAnswer(longer, got));
  std::vector<std::uint8_t> cut = Payload(frame);
  cut.pop_back();
  EXPECT_FALSE(DecodeStatusAnswer(cut, got));
  ReplyView reply;
  reply.status = 7;
  reply.dataLength = 2;
  EncodeReply(reply, frame);
  EXPECT_FALSE(DecodeStatusAnswer(Payload(frame), got));

  // The unload's answer: a reply of this version, or of the first one, whose fields after the
  // data length differ.
  Status status = 0;
  std::uint16_t othersOpen = 0;
  ASSERT_TRUE(DecodeUnloadAnswer(Payload(frame), status, othersOpen));
  EXPECT_EQ(status, 7);
  EXPECT_EQ(othersOpen, 2);
  const std::vector<std::uint8_t> first = {1, 3, 0, 0, 9, 0, 0, 0, 5, 5};
  ASSERT_TRUE(DecodeUnloadAnswer(first, status, othersOpen));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(othersOpen, 0);
  EXPECT_FALSE(DecodeUnloadAnswer(std::vector<std::uint8_t>{2, 3, 0, 0, 1}, status, othersOpen));
  EXPECT_FALSE(
      DecodeUnloadAnswer(std::vector<std::uint8_t>{2, 5, 0, 0, 1, 0, 0, 0}, status, othersOpen));
}

TEST(ProtocolTest, LengthPrefixLimits) {
  // A payload needs two bytes for version and kind, so 2 is the smallest good length; the largest
  // is kMaxPayload, 2 + 138 + 65535 + 4096 = 69771.
  struct Case {
    std::size_t length;
    bool good;
  };
  const Case cases[] = {
      {0, false},         {1, false}, {2, true}, {kMaxPayload, true}, {kMaxPayload + 1, false},
      {0xffffffff, false}};
  for (const Case& c : cases) {
    std::array<std::uint8_t, 4> prefix{};
    for (std::size_t i = 0; i < 4; ++i) {
      // Takes the lowest byte first: 69771 is 0x1108b and becomes 8b 10 01 00.
      prefix[i] = static_cast<std::uint8_t>((c.length >> (8 * i)) & 0xff);
    }
    std::size_t length = 0;
    EXPECT_EQ(DecodeLength(prefix, length), c.good) << c.length;
  }
  // The largest call and the largest reply fit, and the largest reply is the limit itself.
  Caller caller(kMaxDataSize, kMaxKeySize);
  const std::vector<std::uint8_t> data(kMaxDataSize, 1);
  const std::vector<std::uint8_t> key(kMaxKeySize, 2);
  std::vector<std::uint8_t> frame;
  EncodeCall(caller.block, key, frame);
  std::size_t length = 0;
  EXPECT_TRUE(DecodeLength(std::span<const std::uint8_t, 4>(frame.data(), 4), length));
  FrameKind kind{};
  CallView call;
  EXPECT_TRUE(DecodeRequest(Payload(frame), kind, call));
  ReplyView reply;
  reply.data = data;
  reply.key = key;
  EncodeReply(reply, frame);
  EXPECT_TRUE(DecodeLength(std::span<const std::uint8_t, 4>(frame.data(), 4), length));
  // Equality, not just a fit: were the limit larger than the fullest reply, DecodeLength would
  // admit lengths that no valid frame has.
  EXPECT_EQ(length, kMaxPayload);
}

// The protocol's description states the frame limit; it must be the one the code enforces.
TEST(ProtocolTest, DescriptionStatesTheFrameLimit) {
  // A description that cannot be opened leaves the text empty, so the search below fails and the
  // test with it.
  std::ifstream description(std::string(PROJECT_SOURCE_DIR) + "/doc/protocol.md");
  std::stringstream text;
  text << description.rdbuf();
  char limit[16];
  // Writes the limit with a thousands separator, 69771 as "69,771". The remainder is padded to
  // three digits, so 70005 would give "70,005" and not "70,5". This form serves limits from 1,000
  // to 999,999.
  std::snprintf(limit, sizeof limit, "%zu,%03zu", kMaxPayload / 1000, kMaxPayload % 1000);
  EXPECT_NE(text.str().find(std::string("at most ") + limit + " bytes after the length"),
            std::string::npos)
      << "doc/protocol.md should say: at most " << limit << " bytes after the length";
}

}  // namespace
}  // namespace recordmanager
