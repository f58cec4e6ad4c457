/*
 * Turns calls, unload requests, status requests and their answers into byte frames and back, so
 * that client and daemon share one layout. A frame is a length prefix, a version byte, a kind byte
 * and the body, with numbers stored low byte first. Encoders fill the caller's vector with a whole
 * frame, replacing what it held. On the way in, DecodeLength judges the prefix first, and the
 * other decoders then take the payload without it. Encoder and decoder of a frame must name the
 * same fields in the same order, since nothing in the bytes identifies a field.
 */
#include "recordmanager/contract/protocol.h"

#include <algorithm>
#include <cstring>

namespace recordmanager {

namespace {

// Writes fields front to back into a frame sized once for them.
class Writer {
 public:
  // The body size must equal what is written afterwards: writes are not bounds-checked, and a
  // reused vector keeps old bytes wherever nothing is written. The prefix counts the version and
  // kind bytes but not itself.
  Writer(std::vector<std::uint8_t>& frame, FrameKind kind, std::size_t bodySize,
         std::uint8_t version = kProtocolVersion)
      : frame_(frame) {
    const std::size_t payload = kFrameHeaderSize + bodySize;
    frame_.resize(kLengthPrefixSize + payload);
    for (std::size_t i = 0; i < kLengthPrefixSize; ++i) {
      frame_[i] = static_cast<std::uint8_t>((payload >> (8 * i)) & 0xff);
    }
    at_ = kLengthPrefixSize;
    U8(version);
    U8(static_cast<std::uint8_t>(kind));
  }
  void U8(std::uint8_t value) { frame_[at_++] = value; }
  // Low byte first whatever the machine's own order: 300 (0x012c) goes out as 2c 01.
  void U16(std::uint16_t value) {
    frame_[at_++] = static_cast<std::uint8_t>(value & 0xff);
    frame_[at_++] = static_cast<std::uint8_t>(value >> 8);
  }
  void U32(std::uint32_t value) {
    U16(static_cast<std::uint16_t>(value & 0xffff));
    U16(static_cast<std::uint16_t>(value >> 16));
  }
  void U64(std::uint64_t value) {
    U32(static_cast<std::uint32_t>(value & 0xffffffff));
    U32(static_cast<std::uint32_t>(value >> 32));
  }
  void Bytes(std::span<const std::uint8_t> bytes) {
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) {
      std::memcpy(frame_.data() + at_, bytes.data(), bytes.size());
    }
    at_ += bytes.size();
  }

 private:
  std::vector<std::uint8_t>& frame_;
  std::size_t at_ = 0;
};

// Reads fields front to back; any read past the end marks the whole payload bad.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint8_t U8() {
    if (!Has(1)) {
      return 0;
    }
    return bytes_[offset_++];
  }
  std::uint16_t U16() {
    if (!Has(2)) {
      return 0;
    }
    const auto value = static_cast<std::uint16_t>(bytes_[offset_] | (bytes_[offset_ + 1] << 8));
    offset_ += 2;
    return value;
  }
  std::uint32_t U32() {
    // The low half is read in a statement of its own because the operands of | have no fixed
    // order; in one expression the halves could be swapped.
    const std::uint32_t low = U16();
    return low | (static_cast<std::uint32_t>(U16()) << 16);
  }
  std::uint64_t U64() {
    const std::uint64_t low = U32();
    return low | (static_cast<std::uint64_t>(U32()) << 32);
  }
  // Leaves the target untouched when too few bytes remain.
  void Bytes(std::span<std::uint8_t> out) {
    if (Has(out.size())) {
      std::memcpy(out.data(), bytes_.data() + offset_, out.size());
      offset_ += out.size();
    }
  }
  // The view points into the payload, so it is good only while that buffer lives unchanged.
  std::span<const std::uint8_t> View(std::size_t count) {
    if (!Has(count)) {
      return {};
    }
    const std::span<const std::uint8_t> view = bytes_.subspan(offset_, count);
    offset_ += count;
    return view;
  }
  bool AtEndAndGood() const { return good_ && offset_ == bytes_.size(); }
  bool Good() const { return good_; }

 private:
  // Failure sticks: after one short read even a smaller one fails, so a decoder can read all its
  // fields and check once at the end. The subtraction cannot wrap, because the offset moves only
  // after this check has passed.
  bool Has(std::size_t count) {
    if (!good_ || bytes_.size() - offset_ < count) {
      good_ = false;
    }
    return good_;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
  bool good_ = true;
};

// The kind is filled in even when the version is refused, and may be a value without a name, so
// callers compare it with the one they expect.
bool ReadHeader(Reader& reader, FrameKind& kind) {
  const std::uint8_t version = reader.U8();
  const std::uint8_t rawKind = reader.U8();
  kind = static_cast<FrameKind>(rawKind);
  return version == kProtocolVersion;
}

// Limits before narrowing: 65536 cut straight to 16 bits would become 0. The limit itself must fit
// in 16 bits.
std::uint16_t Capacity(std::size_t size, std::size_t limit) {
  return static_cast<std::uint16_t>(std::min(size, limit));
}

}  // namespace

// The key is passed apart from the block because an Open sends a full path in place of the
// caller's name, while the key capacity still describes the caller's own buffer. Of the data
// buffer only the capacity is sent, not its contents. DecodeRequest refuses a key longer than
// kMaxKeySize.
void EncodeCall(const ParameterBlock& block, std::span<const std::uint8_t> key,
                std::vector<std::uint8_t>& frame) {
  Writer out(frame, FrameKind::kCall, kCallHeaderSize + key.size());
  out.U16(static_cast<std::uint16_t>(block.operation));
  out.U8(block.keyNumber);
  out.U16(block.dataLength);
  out.U16(Capacity(block.dataBuffer.size(), kMaxDataSize));
  out.U16(Capacity(block.keyBuffer.size(), kMaxKeySize));
  out.Bytes(block.positionBlock);
  out.U16(static_cast<std::uint16_t>(key.size()));
  out.Bytes(key);
}

void EncodeUnload(std::vector<std::uint8_t>& frame, std::uint8_t version) {
  Writer out(frame, FrameKind::kUnload, 0, version);
}

void EncodeStatusRequest(std::vector<std::uint8_t>& frame, bool loader) {
  Writer out(frame, loader ? FrameKind::kLoaderStatus : FrameKind::kStatus, 0, kFixedVersion);
}

void EncodeStatusAnswer(const StatusAnswer& answer, std::vector<std::uint8_t>& frame) {
  // The length travels in one byte, so a build text of 300 characters is cut to its first 255.
  const std::size_t buildSize = std::min<std::size_t>(answer.build.size(), 255);
  Writer out(frame, FrameKind::kStatusAnswer, 1 + 1 + 4 + 8 + 2 + 1 + buildSize);
  out.U8(answer.protocol);
  out.U8(static_cast<std::uint8_t>(answer.state));
  out.U32(answer.pid);
  out.U64(static_cast<std::uint64_t>(answer.startedAt));
  out.U16(answer.othersOpen);
  out.U8(static_cast<std::uint8_t>(buildSize));
  out.Bytes(std::span(reinterpret_cast<const std::uint8_t*>(answer.build.data()), buildSize));
}

// Takes the whole frame, prefix included. One model request serves for both kinds, as they differ
// only in the kind byte, not in length. The loader flag means something only when the result is
// true.
bool IsStatusRequest(std::span<const std::uint8_t, kFixedRequestSize> bytes, bool& loader) {
  std::vector<std::uint8_t> request;
  EncodeStatusRequest(request);
  const std::uint8_t kind = bytes[kLengthPrefixSize + 1];
  loader = kind == static_cast<std::uint8_t>(FrameKind::kLoaderStatus);
  // The version byte does not count: the layout is the same in every version.
  return std::equal(bytes.begin(), bytes.begin() + kLengthPrefixSize, request.begin()) &&
         (kind == static_cast<std::uint8_t>(FrameKind::kStatus) || loader);
}

// dataLength is the value reported for the caller's block, while the size of data counts the bytes
// carried here. Both sizes go ahead of both runs of bytes, so the decoder knows where the key
// begins.
void EncodeReply(const ReplyView& reply, std::vector<std::uint8_t>& frame) {
  Writer out(frame, FrameKind::kReply, kReplyHeaderSize + reply.data.size() + reply.key.size());
  out.U16(static_cast<std::uint16_t>(reply.status));
  out.U16(reply.processId);
  out.U16(reply.dataLength);
  out.Bytes(reply.position);
  out.U16(static_cast<std::uint16_t>(reply.data.size()));
  out.U16(static_cast<std::uint16_t>(reply.key.size()));
  out.Bytes(reply.data);
  out.Bytes(reply.key);
}

// Refuses a length too short for the header or above kMaxPayload, so a caller can turn it down
// before making room for the payload. The length is written even when refused.
bool DecodeLength(std::span<const std::uint8_t, kLengthPrefixSize> prefix, std::size_t& length) {
  length = 0;
  for (std::size_t i = 0; i < kLengthPrefixSize; ++i) {
    length |= static_cast<std::size_t>(prefix[i]) << (8 * i);
  }
  return length >= kFrameHeaderSize && length <= kMaxPayload;
}

// For an unload request the call is left alone. For a call, its key is a view into the payload,
// and a false result may leave the fields partly filled.
bool DecodeRequest(std::span<const std::uint8_t> payload, FrameKind& kind, CallView& call) {
  Reader reader(payload);
  // An unload request is taken whatever its version byte says: its layout never changes.
  if (payload.size() == kFrameHeaderSize &&
      payload[1] == static_cast<std::uint8_t>(FrameKind::kUnload)) {
    kind = FrameKind::kUnload;
    return true;
  }
  if (!ReadHeader(reader, kind)) {
    return false;
  }
  if (kind != FrameKind::kCall) {
    return false;
  }
  call.operation = static_cast<std::int16_t>(reader.U16());
  call.keyNumber = reader.U8();
  call.dataLength = reader.U16();
  call.dataCapacity = reader.U16();
  call.keyCapacity = reader.U16();
  reader.Bytes(call.position);
  const std::size_t keySize = reader.U16();
  if (keySize > kMaxKeySize) {
    return false;
  }
  call.key = reader.View(keySize);
  // This one check covers every read above, where missing bytes came back as 0, and also refuses
  // bytes left over after the key.
  return reader.AtEndAndGood();
}

bool DecodeReply(std::span<const std::uint8_t> payload, ReplyView& reply) {
  Reader reader(payload);
  FrameKind kind{};
  if (!ReadHeader(reader, kind) || kind != FrameKind::kReply) {
    return false;
  }
  reply.status = static_cast<Status>(reader.U16());
  reply.processId = reader.U16();
  reply.dataLength = reader.U16();
  reader.Bytes(reply.position);
  const std::size_t dataSize = reader.U16();
  const std::size_t keySize = reader.U16();
  if (keySize > kMaxKeySize) {
    return false;
  }
  // Bounded only by the payload, not by the buffer of whoever made the call; the copy into that
  // buffer has to apply its own limit.
  reply.data = reader.View(dataSize);
  reply.key = reader.View(keySize);
  return reader.AtEndAndGood();
}

bool DecodeStatusAnswer(std::span<const std::uint8_t> payload, StatusAnswer& answer) {
  Reader reader(payload);
  reader.U8();  // any version: the layout is the same in all of them
  if (reader.U8() != static_cast<std::uint8_t>(FrameKind::kStatusAnswer)) {
    return false;
  }
  answer.protocol = reader.U8();
  // Any byte is accepted, so a daemon of another version may yield a state that has no name here.
  answer.state = static_cast<DaemonState>(reader.U8());
  answer.pid = reader.U32();
  answer.startedAt = static_cast<std::int64_t>(reader.U64());
  answer.othersOpen = reader.U16();
  const std::span<const std::uint8_t> build = reader.View(reader.U8());
  answer.build.assign(build.begin(), build.end());
  // A later version may add fields after these.
  return reader.Good();
}

// Reads just the leading fields of a reply and ignores the rest, version byte included, so an
// answer from another version passes as long as it begins alike.
bool DecodeUnloadAnswer(std::span<const std::uint8_t> payload, Status& status,
                        std::uint16_t& othersOpen) {
  Reader reader(payload);
  reader.U8();
  if (reader.U8() != static_cast<std::uint8_t>(FrameKind::kReply)) {
    return false;
  }
  status = static_cast<Status>(reader.U16());
  reader.U16();  // the process identifier
  // The count sits where EncodeReply puts dataLength.
  othersOpen = reader.U16();
  return reader.Good();
}

}  // namespace recordmanager
