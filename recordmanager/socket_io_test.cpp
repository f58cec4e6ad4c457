/*
 * Tests FrameReader over a connected socket pair, with hand-built frames written to one end and
 * read from the other. The cases cover frames that arrive joined or split, waits that time out
 * inside a frame, a stream that ends between or within frames, and lengths refused before any
 * payload arrives.
 */
#include "recordmanager/socket_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "recordmanager/protocol.h"

namespace recordmanager {
namespace {

std::vector<std::uint8_t> Frame(const std::string& payload) {
  std::vector<std::uint8_t> frame(kLengthPrefixSize + payload.size());
  for (std::size_t i = 0; i < kLengthPrefixSize; ++i) {
    // The length goes lowest byte first: 10000 is 0x2710, so its prefix starts with 0x10, 0x27.
    frame[i] = static_cast<std::uint8_t>((payload.size() >> (8 * i)) & 0xff);
  }
  std::copy(payload.begin(), payload.end(), frame.begin() + kLengthPrefixSize);
  return frame;
}

// Tests read from ends[0] and write to ends[1]. A test that closes an end early sets it to -1, so
// the destructor does not close that number again.
struct SocketPair {
  int ends[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0); }
  ~SocketPair() {
    CloseFd(ends[0]);
    CloseFd(ends[1]);
  }
  void Send(const std::vector<std::uint8_t>& bytes) const { ASSERT_TRUE(SendAll(ends[1], bytes)); }
};

std::string Text(std::span<const std::uint8_t> payload) {
  return {payload.begin(), payload.end()};
}

TEST(FrameReaderTest, FramesArriveWholeTogetherOrInPieces) {
  SocketPair pair;
  FrameReader reader;
  std::span<const std::uint8_t> payload;

  // Two frames in one send, and a third's first bytes: each frame comes out whole, in order.
  std::vector<std::uint8_t> bytes = Frame("first");
  const std::vector<std::uint8_t> second = Frame("second");
  const std::vector<std::uint8_t> third = Frame(std::string(10000, 't'));
  bytes.insert(bytes.end(), second.begin(), second.end());
  bytes.insert(bytes.end(), third.begin(), third.begin() + 3);
  pair.Send(bytes);
  ASSERT_EQ(reader.Next(pair.ends[0], payload), FrameRead::kFrame);
  EXPECT_EQ(Text(payload), "first");
  ASSERT_EQ(reader.Next(pair.ends[0], payload), FrameRead::kFrame);
  EXPECT_EQ(Text(payload), "second");

  // The rest of the third arrives later, while the reader gives up waiting now and then.
  ASSERT_TRUE(SetReceiveTimeout(pair.ends[0], 20));
  // Three bytes of the third frame are already in, so kIdle here must not discard them: the later
  // sends continue from byte 3 and never repeat it.
  EXPECT_EQ(reader.Next(pair.ends[0], payload), FrameRead::kIdle);
  pair.Send({third.begin() + 3, third.begin() + 5000});
  EXPECT_EQ(reader.Next(pair.ends[0], payload), FrameRead::kIdle);
  pair.Send({third.begin() + 5000, third.end()});
  ASSERT_EQ(reader.Next(pair.ends[0], payload), FrameRead::kFrame);
  EXPECT_EQ(Text(payload), std::string(10000, 't'));
  EXPECT_EQ(reader.Next(pair.ends[0], payload), FrameRead::kIdle);

  // The end of the stream between frames, and in the middle of one.
  CloseFd(pair.ends[1]);
  pair.ends[1] = -1;
  EXPECT_EQ(reader.Next(pair.ends[0], payload), FrameRead::kClosed);
  SocketPair cut;
  // Everything but the last payload byte is sent, so the end of the stream falls inside the frame
  // and must be told apart from the kClosed above.
  cut.Send({second.begin(), second.end() - 1});
  CloseFd(cut.ends[1]);
  cut.ends[1] = -1;
  FrameReader cutReader;
  EXPECT_EQ(cutReader.Next(cut.ends[0], payload), FrameRead::kMalformed);
}

TEST(FrameReaderTest, RefusesABadLengthAtOnce) {
  for (const std::vector<std::uint8_t>& prefix :
       {std::vector<std::uint8_t>{1, 0, 0, 0}, std::vector<std::uint8_t>{0xff, 0xff, 0xff, 0xff}}) {
    SocketPair pair;
    // The writing end stays open and no receive timeout is set, so a reader that waited for a
    // payload would hang here instead of returning.
    pair.Send(prefix);  // nothing follows: the length alone decides
    FrameReader reader;
    std::span<const std::uint8_t> payload;
    EXPECT_EQ(reader.Next(pair.ends[0], payload), FrameRead::kMalformed);
  }
}

}  // namespace
}  // namespace recordmanager
