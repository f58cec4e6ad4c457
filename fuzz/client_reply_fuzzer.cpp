// The client session from any bytes a daemon sends back: one call (or an unload request, or the
// question who the daemon is) of a ClientSession connected to a socket in a directory of the
// harness's own, whose other end answers with the input.
//
// Input: the operation (0 to 4 a call, 5 an unload request, 6 who the daemon is, modulo 7), the
// sizes of the caller's data and key buffers and the offered data length (a byte each), then the
// daemon's bytes.
// Checked:
//  - the call writes nothing outside the caller's buffers (AddressSanitizer sees each buffer at
//    its exact size);
//  - an unload request is taken exactly when the daemon's bytes begin with a whole frame that
//    answers it, of any version;
//  - a call succeeds exactly when the daemon's bytes begin with a whole, well-formed reply,
//    and then gives back that reply's status, data length and position block, and of its data
//    and key no more than the buffers hold or the offered length allows, leaving the rest as
//    it was;
//  - a daemon is taken for one of this version (serving, full or leaving, as it says) exactly
//    when its bytes begin with a whole status answer that gives this protocol; a whole answer
//    of any other protocol, a later one among them, is another version's, and anything else (a
//    hang-up, a frame that is no status answer) an earlier version's.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "recordmanager/client/client.h"
#include "recordmanager/contract/protocol.h"
#include "recordmanager/transport/socket_io.h"
#include "recordmanager/transport/user_directory.h"

namespace recordmanager {
namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "client_reply_fuzzer: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) {
    Fail(what);
  }
}

// The directory the session connects in, made once under $TMPDIR and removed at exit.
std::string& Directory() {
  static std::string directory;
  return directory;
}

void RemoveDirectory() {
  const std::string socket = Directory() + "/" + std::string(kSocketName);
  ::unlink(socket.c_str());
  ::rmdir(Directory().c_str());
}

int ListeningSocket() {
  static const int fd = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/client-reply-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      Fail("mkdtemp failed");
    }
    Directory() = pattern;
    std::atexit(RemoveDirectory);
    ::setenv("RECORD_MANAGER_DIR", pattern.c_str(), 1);
    int listening = -1;
    const Outcome listened = ListenOnSocket(pattern + "/" + std::string(kSocketName), listening);
    if (!listened.ok()) {
      Fail(listened.detail.c_str());
    }
    return listening;
  }();
  return fd;
}

// The payload of the first frame of the daemon's bytes; false when they do not begin with a
// whole one.
bool FirstPayload(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t>& payload) {
  if (bytes.size() < kLengthPrefixSize) {
    return false;
  }
  std::size_t length = 0;
  if (!DecodeLength(bytes.first<kLengthPrefixSize>(), length) ||
      bytes.size() - kLengthPrefixSize < length) {
    return false;
  }
  payload = bytes.subspan(kLengthPrefixSize, length);
  return true;
}

// The first reply of the daemon's bytes, as a client must read it; false when they do not
// begin with a whole, well-formed one.
bool FirstReply(std::span<const std::uint8_t> bytes, ReplyView& reply) {
  std::span<const std::uint8_t> payload;
  return FirstPayload(bytes, payload) && DecodeReply(payload, reply);
}

// Whether the daemon's bytes begin with an answer that takes an unload request, and the count
// of other sessions it gives.
bool FirstUnloadAnswer(std::span<const std::uint8_t> bytes, std::uint16_t& othersOpen) {
  std::span<const std::uint8_t> payload;
  Status status = 0;
  return FirstPayload(bytes, payload) && DecodeUnloadAnswer(payload, status, othersOpen) &&
         status == kStatusSuccess;
}

constexpr std::uint8_t kUntouched = 0xA5;

bool Untouched(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == kUntouched; });
}

bool Holds(std::span<const std::uint8_t> buffer, std::span<const std::uint8_t> expected) {
  return std::equal(expected.begin(), expected.end(), buffer.begin()) &&
         Untouched(buffer.subspan(expected.size()));
}

}  // namespace
}  // namespace recordmanager

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace recordmanager;
  if (size < 4 || size > 65536) {
    return 0;  // an answer longer than the socket holds would wait for a reader
  }
  static constexpr std::int16_t kOperations[] = {kOperationOpen, kOperationClose,
                                                 kOperationGetLessThanOrEqual, kOperationStop, 7};
  const bool unload = data[0] % 7 == 5;
  const bool status = data[0] % 7 == 6;
  if (unload && size == 4) {
    return 0;  // hung up on without a byte, the client asks again on a connection never served
  }
  const std::int16_t operation = kOperations[data[0] % 7 % 5];
  std::vector<std::uint8_t> dataBuffer(data[1] % 160, kUntouched);
  std::vector<std::uint8_t> keyBuffer(data[2] % 40, kUntouched);
  const std::uint16_t offered = data[3];
  const std::span<const std::uint8_t> answer(data + 4, size - 4);

  const int listening = ListeningSocket();
  if (status) {
    // FindDaemon makes its own connection: the daemon's side answers it meanwhile.
    DaemonReport report;
    std::thread asking([&report] { report = FindDaemon(std::chrono::seconds(5)); });
    const int daemon = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (daemon < 0 || !SendAll(daemon, answer)) {
      Fail("the answer does not fit the socket");
    }
    ::shutdown(daemon, SHUT_WR);
    asking.join();
    ::close(daemon);
    std::span<const std::uint8_t> payload;
    StatusAnswer said;
    const bool whole = FirstPayload(answer, payload) && DecodeStatusAnswer(payload, said);
    DaemonFound expected = DaemonFound::kEarlierVersion;
    if (whole && said.protocol != kProtocolVersion) {
      expected = DaemonFound::kOtherVersion;
    } else if (whole) {
      expected = said.state == DaemonState::kServing ? DaemonFound::kServing
                 : said.state == DaemonState::kFull  ? DaemonFound::kFull
                                                     : DaemonFound::kLeaving;
    }
    Check(report.found == expected, "a daemon is taken for another than its answer says");
    Check(!whole || (report.answer.protocol == said.protocol && report.answer.pid == said.pid &&
                     report.answer.build == said.build),
          "the report gives other figures than the daemon's answer");
    return 0;
  }
  ClientSession client;
  Check(client.Connect(), "the client cannot connect");
  const int daemon = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  if (daemon < 0) {
    Fail("accept failed");
  }
  // The answer waits in the socket before the call is made, then the daemon hangs up.
  if (!SendAll(daemon, answer)) {
    Fail("the answer does not fit the socket");
  }
  ::shutdown(daemon, SHUT_WR);

  ReplyView expected;
  const bool wellFormed = FirstReply(answer, expected);
  if (unload) {
    std::uint16_t othersOpen = 0xFFFF;
    const bool answered = client.RequestUnload(othersOpen) == Exchanged::kAnswered;
    std::uint16_t expectedOthers = 0;
    Check(answered == FirstUnloadAnswer(answer, expectedOthers),
          "an unload request is answered otherwise than the reply says");
    Check(othersOpen == (answered ? expectedOthers : 0), "another count of open sessions");
  } else {
    PositionBlock position;
    position.fill(kUntouched);
    if (!keyBuffer.empty()) {
      keyBuffer.back() = 0;  // an Open's name: the buffer's bytes up to a zero byte
    }
    const std::vector<std::uint8_t> keyBefore = keyBuffer;
    ParameterBlock block{
        .dataBuffer = dataBuffer, .dataLength = offered, .positionBlock = position};
    block.operation = operation;
    block.keyBuffer = keyBuffer;
    std::uint16_t processId = 0;
    const bool called = client.Call(block, processId);
    Check(called == wellFormed,
          "a call succeeds otherwise than the reply is whole and well formed");
    if (called) {
      Check(block.status == expected.status && block.dataLength == expected.dataLength &&
                processId == expected.processId && position == expected.position,
            "the call gives back other figures than the reply's");
      const std::size_t dataRoom = std::min<std::size_t>(offered, dataBuffer.size());
      Check(Holds(dataBuffer, expected.data.first(std::min(expected.data.size(), dataRoom))),
            "the data buffer holds other bytes than the reply's data");
      const std::span<const std::uint8_t> key =
          expected.key.first(std::min(expected.key.size(), keyBuffer.size()));
      Check(std::equal(key.begin(), key.end(), keyBuffer.begin()) &&
                std::equal(keyBuffer.begin() + static_cast<std::ptrdiff_t>(key.size()),
                           keyBuffer.end(),
                           keyBefore.begin() + static_cast<std::ptrdiff_t>(key.size())),
            "the key buffer holds other bytes than the reply's key");
    } else {
      Check(Untouched(dataBuffer) && keyBuffer == keyBefore && Untouched(position),
            "a failed call wrote into the caller's buffers");
    }
  }
  ::close(daemon);
  return 0;
}
