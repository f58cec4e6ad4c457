// The terminal's key decoder from any byte stream, in any character set, cut into reads at any
// places and with any pauses between them.
//
// Input: a byte choosing the character set, a byte choosing where the stream is cut, a byte
// choosing the pauses between the pieces, then the stream.
// Checked:
//  - the decoder takes sequences and characters whole across reads: the keys do not depend on
//    where the stream is cut, when no pause comes between the pieces (cut at the fuzzer's
//    places, and one byte a read);
//  - the terminal's key source over a fake terminal and clock gives the keys of the decoder
//    settled exactly where a pause outlasted what it waits for (HoldTimeoutMs after the last
//    byte), the suspend key taken out as a suspend of the terminal, whatever the pauses.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/terminal/cp437.h"
#include "console/terminal/key_decoder.h"
#include "console/terminal/terminal_io.h"
#include "console/terminal/terminal_port.h"

namespace console {
namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "key_decoder_fuzzer: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) {
    Fail(what);
  }
}

const Charset& CharsetOf(std::uint8_t choice) {
  static const Charset kSets[] = {Charset::kUtf8, Charset::kAscii, CharsetOfCodeset("ISO-8859-1"),
                                  CharsetOfCodeset("EUC-JP"), CharsetOfCodeset("GB18030")};
  return kSets[choice % std::size(kSets)];
}

// A small generator of piece sizes and pauses from one byte of the input.
class Choices {
 public:
  explicit Choices(std::uint8_t seed) : state_(seed * 2654435761u + 1) {}
  std::uint32_t Next() {
    state_ = state_ * 1103515245u + 12345u;
    return state_ >> 16;
  }

 private:
  std::uint32_t state_;
};

// The stream cut into pieces of 1 to 8 bytes, or of up to 64 for a seed of 128 or more; one
// piece for seed 0.
std::vector<std::string_view> Cut(std::string_view stream, std::uint8_t seed) {
  std::vector<std::string_view> pieces;
  Choices choices(seed);
  while (!stream.empty()) {
    std::size_t size = stream.size();
    if (seed != 0) {
      size = std::min<std::size_t>(size, 1 + choices.Next() % (seed < 128 ? 8 : 64));
    }
    pieces.push_back(stream.substr(0, size));
    stream.remove_prefix(size);
  }
  return pieces;
}

// The pause before each piece, around the two times the decoder waits for.
std::vector<int> Pauses(std::size_t count, std::uint8_t seed) {
  static constexpr int kTimes[] = {0,
                                   1,
                                   kEscapeTimeoutMs - 1,
                                   kEscapeTimeoutMs,
                                   kEscapeTimeoutMs + 1,
                                   kCharacterTimeoutMs - 1,
                                   kCharacterTimeoutMs,
                                   kCharacterTimeoutMs + 1,
                                   60000};
  std::vector<int> pauses(count, 0);
  Choices choices(seed);
  for (int& pause : pauses) {
    // Seed 0: no pause at all; otherwise mostly none, as bytes come from a terminal.
    const std::uint32_t pick = seed == 0 ? 0 : choices.Next() % (2 * std::size(kTimes));
    pause = pick < std::size(kTimes) ? kTimes[pick] : 0;
  }
  return pauses;
}

std::deque<Key> DecodeInPieces(const Charset& charset,
                               const std::vector<std::string_view>& pieces) {
  KeyDecoder decoder(charset);
  std::deque<Key> keys;
  for (const std::string_view piece : pieces) {
    decoder.Feed(piece, keys);
  }
  decoder.Settle(keys);
  Check(!decoder.Holding(), "the decoder holds bytes after a settle");
  return keys;
}

// A terminal whose reads return the pieces, each after its pause, on a clock of its own; then
// its end.
class FakePort : public TerminalPort {
 public:
  FakePort(const std::vector<std::string_view>& pieces, const std::vector<int>& pauses) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      script_.push_back({std::string(pieces[i]), pauses[i]});
    }
  }

  bool Write(std::string_view) override { return true; }
  ReadResult Read(std::string& bytes, int timeoutMs) override {
    if (script_.empty()) {
      return ReadResult::kEnd;
    }
    Piece& next = script_.front();
    if (timeoutMs >= 0 && timeoutMs < next.afterMs) {
      next.afterMs -= timeoutMs;
      now_ += timeoutMs;
      return ReadResult::kTimeout;
    }
    now_ += next.afterMs;
    bytes += next.bytes;
    script_.pop_front();
    return ReadResult::kBytes;
  }
  TerminalSize Size() override { return {80, 25}; }
  TerminalEvents TakeEvents() override { return std::exchange(events_, {}); }
  void Suspend() override {
    ++suspends;
    events_.resumed = true;
  }
  std::int64_t NowMs() override { return now_; }
  std::string FailureText() const override { return {}; }

  int suspends = 0;

 private:
  struct Piece {
    std::string bytes;
    int afterMs;
  };
  std::deque<Piece> script_;
  TerminalEvents events_;
  std::int64_t now_ = 1000;
};

void CheckTerminalKeys(const Charset& charset, const std::vector<std::string_view>& pieces,
                       const std::vector<int>& pauses) {
  // What the decoder gives when it is settled after each pause longer than it waits.
  KeyDecoder decoder(charset);
  std::deque<Key> decoded;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (decoder.Holding() && pauses[i] > decoder.HoldTimeoutMs()) {
      decoder.Settle(decoded);
    }
    decoder.Feed(pieces[i], decoded);
  }
  decoder.Settle(decoded);
  std::vector<Key> expected;
  int suspendKeys = 0;
  for (const Key& key : decoded) {
    if (key == Key::Char(kCtrlZ)) {
      ++suspendKeys;
    } else {
      expected.push_back(key);
    }
  }

  FakePort port(pieces, pauses);
  TerminalOutput output(port, charset);
  TerminalKeys keys(port, charset, output);
  std::vector<Key> got;
  while (const std::optional<Key> key = keys.ReadKey()) {
    got.push_back(*key);
    Check(got.size() <= decoded.size(), "the terminal gives more keys than were decoded");
  }
  Check(!keys.Failed(), "the terminal's keys failed");
  Check(got == expected, "the terminal's keys differ from the decoder's, settled at the pauses");
  Check(port.suspends == suspendKeys, "not every suspend key suspended the terminal");
}

}  // namespace
}  // namespace console

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace console;
  if (size < 3) {
    return 0;
  }
  const Charset& charset = CharsetOf(data[0]);
  const std::uint8_t cutSeed = data[1];
  const std::uint8_t pauseSeed = data[2];
  const std::string_view stream(reinterpret_cast<const char*>(data + 3), size - 3);

  const std::deque<Key> whole = DecodeInPieces(charset, {stream});
  const std::vector<std::string_view> pieces = Cut(stream, cutSeed);
  Check(DecodeInPieces(charset, pieces) == whole, "the keys depend on where the stream is cut");
  std::vector<std::string_view> bytewise;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    bytewise.push_back(stream.substr(i, 1));
  }
  Check(DecodeInPieces(charset, bytewise) == whole, "the keys differ when read a byte at a time");

  CheckTerminalKeys(charset, pieces, Pauses(pieces.size(), pauseSeed));
  return 0;
}
