/*
 * Turns calls, unloads and replies into length-prefixed byte frames and parses the payloads back.
 * Each encoder starts a frame with a blank length, appends the fields in wire order and fills the
 * length in last. The decoders take a payload whose prefix has already been read with
 * DecodeLength, and pull fields through a Reader that remembers a failed read, so that one check
 * at the end covers them all. Field order must stay the same in an encoder and its decoder.
 */
#include "recordmanager/protocol.h"

#include <algorithm>

namespace recordmanager {

namespace {

void PutU16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void PutBytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// assign drops whatever the frame held, so a caller can reuse one buffer; the zeros hold the place
// of the length until FinishFrame.
void StartFrame(std::vector<std::uint8_t>& frame, FrameKind kind) {
  frame.assign(kLengthPrefixSize, 0);
  frame.push_back(kProtocolVersion);
  frame.push_back(static_cast<std::uint8_t>(kind));
}

// Must come after the last field, because the length is taken from the frame's final size. An
// unload has only version and kind after the prefix, so its prefix becomes 2, 0, 0, 0.
void FinishFrame(std::vector<std::uint8_t>& frame) {
  const std::size_t length = frame.size() - kLengthPrefixSize;
  for (std::size_t i = 0; i < kLengthPrefixSize; ++i) {
    frame[i] = static_cast<std::uint8_t>((length >> (8 * i)) & 0xff);
  }
}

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
  void Bytes(std::span<std::uint8_t> out) {
    if (Has(out.size())) {
      std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_), out.size(), out.begin());
      offset_ += out.size();
    }
  }
  // Checks the count before resizing, so a size field larger than the payload allocates nothing
  // and leaves `out` empty.
  void Bytes(std::size_t count, std::vector<std::uint8_t>& out) {
    out.resize(Has(count) ? count : 0);
    Bytes(out);
  }
  // Bytes left over are as bad as bytes that ran out: the sizes must account for the payload
  // exactly.
  bool AtEndAndGood() const { return good_ && offset_ == bytes_.size(); }

 private:
  bool Has(std::size_t count) {
    // The offset moves only after a successful check, so it never passes the end and the
    // subtraction cannot wrap. Once false, good_ stays false, even for a later read that would
    // fit.
    if (!good_ || bytes_.size() - offset_ < count) {
      good_ = false;
    }
    return good_;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
  bool good_ = true;
};

bool ReadHeader(Reader& reader, FrameKind& kind) {
  const std::uint8_t version = reader.U8();
  const std::uint8_t rawKind = reader.U8();
  // May hold a value outside the enumerators, so callers compare it with the kinds they accept. A
  // missing byte reads as 0, which is no kind.
  kind = static_cast<FrameKind>(rawKind);
  return version == kProtocolVersion;
}

}  // namespace

void EncodeCall(std::uint16_t processId, std::int16_t operation, std::uint8_t keyNumber,
                std::uint16_t dataLength,
                std::span<const std::uint8_t, kPositionBlockSize> position,
                std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,
                std::vector<std::uint8_t>& frame) {
  StartFrame(frame, FrameKind::kCall);
  PutU16(frame, processId);
  PutU16(frame, static_cast<std::uint16_t>(operation));
  frame.push_back(keyNumber);
  frame.push_back(0);
  PutU16(frame, dataLength);
  PutBytes(frame, position);
  // Both sizes go out in 16 bits: 65536 bytes of data would be announced as 0, so callers must
  // keep to the limits. dataLength is a separate field and is not compared with data.size().
  PutU16(frame, static_cast<std::uint16_t>(data.size()));
  PutU16(frame, static_cast<std::uint16_t>(key.size()));
  PutBytes(frame, data);
  PutBytes(frame, key);
  FinishFrame(frame);
}

void EncodeUnload(std::vector<std::uint8_t>& frame) {
  StartFrame(frame, FrameKind::kUnload);
  FinishFrame(frame);
}

void EncodeReply(const ReplyFrame& reply, std::vector<std::uint8_t>& frame) {
  StartFrame(frame, FrameKind::kReply);
  PutU16(frame, static_cast<std::uint16_t>(reply.status));
  PutU16(frame, reply.processId);
  PutU16(frame, reply.dataLength);
  PutBytes(frame, reply.position);
  PutU16(frame, static_cast<std::uint16_t>(reply.data.size()));
  PutU16(frame, static_cast<std::uint16_t>(reply.key.size()));
  PutBytes(frame, reply.data);
  PutBytes(frame, reply.key);
  FinishFrame(frame);
}

// Low byte first, the reverse of FinishFrame. `length` is set even when the result is false.
bool DecodeLength(std::span<const std::uint8_t, kLengthPrefixSize> prefix, std::size_t& length) {
  length = 0;
  for (std::size_t i = 0; i < kLengthPrefixSize; ++i) {
    length |= static_cast<std::size_t>(prefix[i]) << (8 * i);
  }
  return length >= 2 && length <= kMaxPayload;
}

// On false, `kind` and `call` may already be partly overwritten. An unload leaves `call`
// untouched.
bool DecodeRequest(std::span<const std::uint8_t> payload, FrameKind& kind, CallFrame& call) {
  Reader reader(payload);
  if (!ReadHeader(reader, kind)) {
    return false;
  }
  if (kind == FrameKind::kUnload) {
    return reader.AtEndAndGood();
  }
  if (kind != FrameKind::kCall) {
    return false;
  }
  call.processId = reader.U16();
  call.operation = static_cast<std::int16_t>(reader.U16());
  call.keyNumber = reader.U8();
  // Skips the filler byte that EncodeCall writes as 0; its value is not checked.
  reader.U8();
  call.dataLength = reader.U16();
  reader.Bytes(call.position);
  const std::size_t dataSize = reader.U16();
  const std::size_t keySize = reader.U16();
  // A 16-bit size can exceed this limit, so it is tested here; the data size needs no such test,
  // since 65535 is both its limit and the largest value the field holds.
  if (keySize > kMaxKeySize) {
    return false;
  }
  reader.Bytes(dataSize, call.data);
  reader.Bytes(keySize, call.key);
  return reader.AtEndAndGood();
}

bool DecodeReply(std::span<const std::uint8_t> payload, ReplyFrame& reply) {
  Reader reader(payload);
  FrameKind kind{};
  if (!ReadHeader(reader, kind) || kind != FrameKind::kReply) {
    return false;
  }
  reply.status = static_cast<std::int16_t>(reader.U16());
  reply.processId = reader.U16();
  reply.dataLength = reader.U16();
  reader.Bytes(reply.position);
  const std::size_t dataSize = reader.U16();
  const std::size_t keySize = reader.U16();
  if (keySize > kMaxKeySize) {
    return false;
  }
  reader.Bytes(dataSize, reply.data);
  reader.Bytes(keySize, reply.key);
  return reader.AtEndAndGood();
}

}  // namespace recordmanager
