// The record manager's frames from any bytes, both ways: what the daemon makes of a peer's
// stream (the frame reader on a socket, the request decoder and a session's answer to each
// call) and what a client makes of a daemon's frames (the reply decoder).
//
// Input: one byte that chooses where the stream is cut into sends, then the stream itself.
// Checked:
//  - the frame reader hands out the same frames, and ends the same way, however the stream
//    arrives, as a plain reading of the whole stream by its length prefixes gives;
//  - a payload decoded as a call or an unload encodes back to the same bytes (a call's
//    capacities as the encoder cuts them), and decodes again to the same call;
//  - a payload decoded as a reply encodes back to the same bytes, and one decoded as a status
//    answer to the same bytes but for its version byte and what a later version may add;
//  - a session's reply to any decoded call keeps within the call's capacities and offered
//    length, and decodes back to what was encoded;
//  - each decoder accepts a payload exactly when the layout (protocol.h) says it is a whole one
//    of its kind, and gives the fields as the layout places them, read here on their own: so
//    that an encoder and a decoder that agreed on a wrong layout would be found too;
//  - a status answer's build text, however long, goes out cut to the 255 bytes a byte can count,
//    never wrapped round.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "recordmanager/contract/protocol.h"
#include "recordmanager/daemon/session.h"
#include "recordmanager/testing/memory_engine.h"
#include "recordmanager/transport/socket_io.h"

namespace recordmanager {
namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "frame_decoder_fuzzer: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) {
    Fail(what);
  }
}

using Bytes = std::vector<std::uint8_t>;

bool SameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

bool Within(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// The file a session can open: its path is in the seeds and the dictionary.
constexpr const char* kFilePath = "/fuzz/forecast.dat";

testing::MemoryEngine& Engine() {
  static testing::MemoryEngine* engine = [] {
    auto* made = new testing::MemoryEngine;
    std::vector<Record> records(3);
    const char* symbols[] = {"ABC   260102", "ABC   260109", "XYZ   251231"};
    for (std::size_t i = 0; i < records.size(); ++i) {
      records[i].fill('0');
      std::memcpy(records[i].data(), symbols[i], kKeyLength);
    }
    made->Put(kFilePath, records);
    return made;
  }();
  return *engine;
}

// The daemon's side of one payload: decode, re-encode, and answer it as a session would.
void CheckRequest(std::span<const std::uint8_t> payload, Session& session, bool& stopped) {
  FrameKind kind{};
  CallView call;
  if (!DecodeRequest(payload, kind, call)) {
    return;
  }
  Bytes frame;
  if (kind == FrameKind::kUnload) {
    EncodeUnload(frame, payload[0]);  // taken whatever its version byte
    Check(SameBytes(std::span(frame).subspan(kLengthPrefixSize), payload),
          "an unload does not encode back to its bytes");
    return;
  }
  Check(kind == FrameKind::kCall, "a request of another kind was accepted");
  Check(Within(call.key, payload), "a call's key points outside its payload");

  // The encoder sends the capacities of the caller's buffers, cut to what the wire can say.
  Bytes data(call.dataCapacity);
  Bytes key(call.keyCapacity);
  PositionBlock position = call.position;
  ParameterBlock block{
      .dataBuffer = data, .dataLength = call.dataLength, .positionBlock = position};
  block.operation = call.operation;
  block.keyBuffer = key;
  block.keyNumber = call.keyNumber;
  EncodeCall(block, call.key, frame);
  const std::span<const std::uint8_t> again = std::span(frame).subspan(kLengthPrefixSize);
  if (call.keyCapacity <= kMaxKeySize) {
    Check(SameBytes(again, payload), "a call does not encode back to its bytes");
  }
  FrameKind kindAgain{};
  CallView decoded;
  Check(DecodeRequest(again, kindAgain, decoded), "an encoded call does not decode");
  Check(kindAgain == FrameKind::kCall && decoded.operation == call.operation &&
            decoded.keyNumber == call.keyNumber && decoded.dataLength == call.dataLength &&
            decoded.dataCapacity == call.dataCapacity &&
            decoded.keyCapacity == std::min<std::size_t>(call.keyCapacity, kMaxKeySize) &&
            decoded.position == call.position && SameBytes(decoded.key, call.key),
        "an encoded call decodes to another call");

  if (stopped) {
    return;  // the daemon ends the session after a Stop
  }
  ReplyView reply;
  stopped = session.Handle(call, reply);
  Check(reply.key.size() <= call.keyCapacity, "a reply's key exceeds the call's key capacity");
  Check(reply.data.size() <= call.dataCapacity && reply.data.size() <= call.dataLength,
        "a reply's data exceeds the call's capacity or offered length");
  EncodeReply(reply, frame);
  ReplyView replyAgain;
  Check(DecodeReply(std::span(frame).subspan(kLengthPrefixSize), replyAgain),
        "a session's reply does not decode");
  Check(replyAgain.status == reply.status && replyAgain.dataLength == reply.dataLength &&
            replyAgain.position == reply.position && SameBytes(replyAgain.data, reply.data) &&
            SameBytes(replyAgain.key, reply.key),
        "a session's reply decodes to another reply");
}

// The client's side of one payload.
void CheckReply(std::span<const std::uint8_t> payload) {
  ReplyView reply;
  if (!DecodeReply(payload, reply)) {
    return;
  }
  Check(Within(reply.data, payload) && Within(reply.key, payload),
        "a reply's data or key points outside its payload");
  Check(reply.key.size() <= kMaxKeySize && reply.data.size() <= kMaxDataSize,
        "a reply beyond the limits was accepted");
  Bytes frame;
  EncodeReply(reply, frame);
  Check(SameBytes(std::span(frame).subspan(kLengthPrefixSize), payload),
        "a reply does not encode back to its bytes");
}

// The answers of fixed layout, from a daemon of any version: what is decoded encodes back to
// the payload's bytes, but for the version byte and whatever a later version adds after them.
void CheckFixedAnswers(std::span<const std::uint8_t> payload) {
  StatusAnswer answer;
  if (DecodeStatusAnswer(payload, answer)) {
    Bytes frame;
    EncodeStatusAnswer(answer, frame);
    const std::span<const std::uint8_t> again = std::span(frame).subspan(kLengthPrefixSize + 1);
    Check(payload.size() > again.size() && SameBytes(again, payload.subspan(1, again.size())),
          "a status answer does not encode back to its bytes");
  }
  Status status = 0;
  std::uint16_t othersOpen = 0;
  if (DecodeUnloadAnswer(payload, status, othersOpen)) {
    Check(payload.size() >= 8 && payload[1] == static_cast<std::uint8_t>(FrameKind::kReply),
          "an unload answer was read from too little");
  }
}

// Little-endian integers of a payload, read on their own (not by the decoder's reader).
std::uint64_t Little(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    value |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
  }
  return value;
}

// The layout's offsets: a call's fields after the version and kind, its key after the position
// block and the key's size; a reply's likewise; a status answer's build after its size byte.
constexpr std::size_t kCallKeyAt = kFrameHeaderSize + 2 + 1 + 2 + 2 + 2 + kPositionBlockSize + 2;
constexpr std::size_t kReplyDataAt = kFrameHeaderSize + 2 + 2 + 2 + kPositionBlockSize + 2 + 2;
constexpr std::size_t kBuildAt = kFrameHeaderSize + 1 + 1 + 4 + 8 + 2 + 1;

void CheckFields(std::span<const std::uint8_t> payload) {
  const auto kindIs = [&](FrameKind kind) {
    return payload.size() >= kFrameHeaderSize && payload[1] == static_cast<std::uint8_t>(kind);
  };
  const bool ours = !payload.empty() && payload[0] == kProtocolVersion;

  // A call, or an unload of any version.
  const bool isUnload = payload.size() == kFrameHeaderSize && kindIs(FrameKind::kUnload);
  const std::size_t callKey =
      payload.size() >= kCallKeyAt ? Little(payload, kCallKeyAt - 2, 2) : kMaxKeySize + 1;
  const bool isCall = ours && kindIs(FrameKind::kCall) && callKey <= kMaxKeySize &&
                      payload.size() == kCallKeyAt + callKey;
  FrameKind kind{};
  CallView call;
  const bool request = DecodeRequest(payload, kind, call);
  Check(request == (isUnload || isCall), "a request is taken otherwise than its layout says");
  if (request && isCall) {
    const std::size_t position = kFrameHeaderSize + 9;
    Check(kind == FrameKind::kCall &&
              call.operation == static_cast<std::int16_t>(Little(payload, 2, 2)) &&
              call.keyNumber == payload[4] && call.dataLength == Little(payload, 5, 2) &&
              call.dataCapacity == Little(payload, 7, 2) &&
              call.keyCapacity == Little(payload, 9, 2) &&
              SameBytes(call.position, payload.subspan(position, kPositionBlockSize)) &&
              SameBytes(call.key, payload.subspan(kCallKeyAt)),
          "a call decodes to other fields than its layout places");
  } else if (request) {
    Check(kind == FrameKind::kUnload, "an unload decodes as another kind");
  }

  // A reply of this version.
  const bool replyHead = ours && kindIs(FrameKind::kReply) && payload.size() >= kReplyDataAt;
  const std::size_t dataSize = replyHead ? Little(payload, kReplyDataAt - 4, 2) : 0;
  const std::size_t keySize = replyHead ? Little(payload, kReplyDataAt - 2, 2) : 0;
  const bool isReply =
      replyHead && keySize <= kMaxKeySize && payload.size() == kReplyDataAt + dataSize + keySize;
  ReplyView reply;
  const bool replied = DecodeReply(payload, reply);
  Check(replied == isReply, "a reply is taken otherwise than its layout says");
  if (replied) {
    Check(reply.status == static_cast<Status>(static_cast<std::int16_t>(Little(payload, 2, 2))) &&
              reply.processId == Little(payload, 4, 2) &&
              reply.dataLength == Little(payload, 6, 2) &&
              SameBytes(reply.position, payload.subspan(8, kPositionBlockSize)) &&
              SameBytes(reply.data, payload.subspan(kReplyDataAt, dataSize)) &&
              SameBytes(reply.key, payload.subspan(kReplyDataAt + dataSize)),
          "a reply decodes to other fields than its layout places");
  }

  // A status answer of any version, with whatever a later version adds after it.
  const bool isAnswer = kindIs(FrameKind::kStatusAnswer) && payload.size() >= kBuildAt &&
                        payload.size() >= kBuildAt + payload[kBuildAt - 1];
  StatusAnswer answer;
  const bool answered = DecodeStatusAnswer(payload, answer);
  Check(answered == isAnswer, "a status answer is taken otherwise than its layout says");
  if (answered) {
    const std::size_t build = payload[kBuildAt - 1];
    Check(answer.protocol == payload[2] && static_cast<std::uint8_t>(answer.state) == payload[3] &&
              answer.pid == Little(payload, 4, 4) &&
              answer.startedAt == static_cast<std::int64_t>(Little(payload, 8, 8)) &&
              answer.othersOpen == Little(payload, 16, 2) &&
              SameBytes(std::span(reinterpret_cast<const std::uint8_t*>(answer.build.data()),
                                  answer.build.size()),
                        payload.subspan(kBuildAt, build)),
          "a status answer decodes to other fields than its layout places");
    // A build text longer than a byte counts, from the input's own bytes.
    StatusAnswer longer = answer;
    longer.build.resize(256 + payload.size() % 300, 'v');
    Bytes frame;
    EncodeStatusAnswer(longer, frame);
    StatusAnswer back;
    Check(DecodeStatusAnswer(std::span(frame).subspan(kLengthPrefixSize), back) &&
              back.build == longer.build.substr(0, 255) &&
              frame.size() == kLengthPrefixSize + kBuildAt + 255,
          "a long build text is not cut to 255 bytes");
  }
}

// What the frame reader must make of the whole stream: its frames, then how it ends.
struct Reading {
  std::vector<Bytes> frames;
  FrameRead end = FrameRead::kClosed;
};

Reading ReadByPrefixes(std::span<const std::uint8_t> stream) {
  Reading reading;
  std::size_t at = 0;
  while (at < stream.size()) {
    if (stream.size() - at < kLengthPrefixSize) {
      reading.end = FrameRead::kMalformed;
      return reading;
    }
    std::size_t length = 0;
    for (std::size_t i = 0; i < kLengthPrefixSize; ++i) {
      length |= static_cast<std::size_t>(stream[at + i]) << (8 * i);
    }
    if (length < kFrameHeaderSize || length > kMaxPayload ||
        stream.size() - at - kLengthPrefixSize < length) {
      reading.end = FrameRead::kMalformed;
      return reading;
    }
    const auto begin = stream.begin() + static_cast<std::ptrdiff_t>(at + kLengthPrefixSize);
    reading.frames.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(length));
    at += kLengthPrefixSize + length;
  }
  return reading;
}

// Sends the stream over a socket pair in pieces (their sizes from `seed`), reading what has
// arrived after each, and collects the frames as the daemon's reader hands them out.
Reading ReadFromSocket(std::span<const std::uint8_t> stream, std::uint8_t seed) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    Fail("socketpair failed");
  }
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);  // a read that would wait is the reader's kIdle
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  FrameReader reader;
  Reading reading;
  bool over = false;
  const auto drain = [&] {
    while (!over) {
      std::span<const std::uint8_t> payload;
      const FrameRead read = reader.Next(fds[0], payload);
      if (read == FrameRead::kIdle) {
        return;
      }
      if (read != FrameRead::kFrame) {
        reading.end = read;
        over = true;
        return;
      }
      reading.frames.emplace_back(payload.begin(), payload.end());
    }
  };
  std::uint32_t state = seed * 2654435761u + 1;
  std::size_t at = 0;
  while (at < stream.size() && !over) {
    std::size_t piece = stream.size() - at;
    if (seed != 0) {
      state = state * 1103515245u + 12345u;
      piece = std::min<std::size_t>(piece, 1 + (state >> 16) % (seed < 128 ? 8 : 300));
    }
    const ssize_t sent = ::send(fds[1], stream.data() + at, piece, MSG_NOSIGNAL);
    if (sent > 0) {
      at += static_cast<std::size_t>(sent);
    } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
      Fail("send failed");
    }
    drain();
  }
  ::shutdown(fds[1], SHUT_WR);
  drain();
  if (!over) {
    // The end of the stream makes the reader's next receive see it.
    std::span<const std::uint8_t> payload;
    reading.end = reader.Next(fds[0], payload);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return reading;
}

}  // namespace
}  // namespace recordmanager

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace recordmanager;
  if (size < 1) {
    return 0;
  }
  const std::uint8_t seed = data[0];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  const Reading expected = ReadByPrefixes(stream);
  const Reading got = ReadFromSocket(stream, seed);
  Check(got.end == expected.end, "the frame reader ends otherwise than the stream");
  Check(got.frames == expected.frames, "the frame reader hands out other frames");

  Session session(Engine());
  bool stopped = false;
  for (const Bytes& payload : expected.frames) {
    CheckRequest(payload, session, stopped);
    CheckReply(payload);
    CheckFixedAnswers(payload);
    CheckFields(payload);
  }
  // The input itself as one payload, so that the decoders see every byte pattern directly too.
  CheckReply(stream);
  CheckFixedAnswers(stream);
  CheckFields(stream);
  Session fresh(Engine());
  bool freshStopped = false;
  CheckRequest(stream, fresh, freshStopped);
  return 0;
}
