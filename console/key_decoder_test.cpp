/*
 * Feeds byte strings to a KeyDecoder in the pieces that separate reads would return and compares
 * the resulting keys, written as text, with the expected text. A table drives the first test,
 * where a marker among the reads stands for a timeout and calls Settle() instead of Feed(). The
 * second test checks which unfinished input leaves the decoder holding bytes.
 */
#include "console/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace console {
namespace {

// Keys written as text: "{F}" a function key, "{Esc}", "{Enter}", any other code as its byte.
std::string Render(const std::deque<Key>& keys) {
  // The kind is tested before the code because a function key has code 0, which would otherwise be
  // added as a zero byte.
  std::string text;
  for (const Key& key : keys) {
    if (key.kind == KeyKind::kFunction) {
      text += "{F}";
    } else if (key.code == kEscape) {
      text += "{Esc}";
    } else if (key.code == kEnter) {
      text += "{Enter}";
    } else {
      text += static_cast<char>(key.code);
    }
  }
  return text;
}

// Compared by content with each read, so no case can send this text as input.
constexpr const char* kPause = "<no more bytes in time>";

struct Case {
  const char* name;
  std::vector<std::string> reads;  // what each read returns; kPause for a timeout
  std::string keys;
  // Last and defaulted, so that only a case for an ASCII terminal has to name it.
  Charset charset = Charset::kUtf8;
};

// Literals are split after some hex escapes because a following letter such as "b" would be read
// as another hex digit. In the endless sequence the decoder passes over 15 of the 40 digits, the
// 16th reaches the limit and yields the function key, and the other 24 come out as typed
// characters. In the three-byte case E2 95 90 adds up to 2550h, the double line whose code page
// 437 byte is CDh.
const Case kCases[] = {
    {"printable ASCII", {"aZ9 !~"}, "aZ9 !~"},
    {"control codes pass",
     {"\x01\x03\x04\x06\x08\x13\x1a\x7f"},
     "\x01\x03\x04\x06\x08\x13\x1a\x7f"},
    {"CR, LF and CR LF are each one Enter",
     {"a\rb\nc\r\nd\n\r"},
     "a{Enter}b{Enter}c{Enter}d{Enter}{Enter}"},
    {"CR LF split between reads", {"x\r", "\ny"}, "x{Enter}y"},
    {"two-byte UTF-8", {"caf\xc3\xa9 \xc3\x87"}, "caf\x82 \x80"},
    {"three-byte UTF-8 split between reads", {"\xe2\x95", "\x90!"}, "\xcd!"},
    {"no code page 437 form is an ignored key",
     {"a\xe2\x82\xac"
      "b\xf0\x9f\x98\x80"},
     "a{F}b{F}"},
    {"glyphs of control codes are not control keys", {"\xe2\x98\xba"}, "{F}"},
    {"invalid UTF-8 is dropped",
     {"\xff"
      "a\xc3"
      "b\x80\xc0\xaf"
      "c"},
     "abc"},
    {"overlong and surrogate forms are dropped",
     {"\xe0\x80\xaf\xed\xa0\x80"
      "d"},
     "d"},
    {"unfinished UTF-8 at a pause is dropped", {"\xc3", kPause, "e"}, "e"},
    {"lone Escape after a pause", {"ab\x1b", kPause, "c"}, "ab{Esc}c"},
    {"arrow keys", {"\x1b[A\x1b[B\x1bOC\x1b[1;5D"}, "{F}{F}{F}{F}"},
    {"function keys", {"\x1bOP\x1b[15~\x1b[24~\x1b[[A"}, "{F}{F}{F}{F}"},
    {"a sequence split between reads", {"\x1b", "[", "2", "1~x"}, "{F}x"},
    {"Alt-letter", {"\x1bx", "y"}, "{F}y"},
    {"Alt-[ and Alt-O after a pause", {"\x1b[", kPause, "\x1bO", kPause}, "{F}{F}"},
    {"Escape twice", {"\x1b\x1b[A"}, "{Esc}{F}"},
    {"Escape then Enter", {"\x1b\r"}, "{Esc}{Enter}"},
    {"Escape then a UTF-8 character", {"\x1b\xc3\xa9"}, "{Esc}\x82"},
    {"a control code ends a malformed sequence", {"\x1b[12\r"}, "{F}{Enter}"},
    {"an endless sequence is cut short",
     {"\x1b[" + std::string(40, '1') + "~"},
     "{F}" + std::string(24, '1') + "~"},
    {"Ctrl-C after a sequence", {"\x1b[A\x03"}, "{F}\x03"},
    {"ASCII terminal: high bytes are ignored keys",
     {"a\xe9"
      "b"},
     "a{F}b",
     Charset::kAscii},
};

TEST(KeyDecoderTest, BytesToKeys) {
  for (const Case& c : kCases) {
    // A new decoder for each case, but one for all its reads, since the split cases depend on
    // state kept between calls.
    KeyDecoder decoder(c.charset);
    std::deque<Key> keys;
    for (const std::string& read : c.reads) {
      if (read == kPause) {
        decoder.Settle(keys);
      } else {
        decoder.Feed(read, keys);
      }
    }
    EXPECT_EQ(Render(keys), c.keys) << c.name;
    // Each case must therefore end with complete input or with a pause.
    EXPECT_FALSE(decoder.Holding()) << c.name;
  }
}

TEST(KeyDecoderTest, HoldsOnlyWhatTheNextByteDecides) {
  KeyDecoder decoder(Charset::kUtf8);
  std::deque<Key> keys;
  decoder.Feed("a", keys);
  EXPECT_FALSE(decoder.Holding());
  decoder.Settle(keys);
  EXPECT_EQ(Render(keys), "a") << "a pause with nothing held adds nothing";
  // Each start stops one step short of a decision: after Escape, inside both kinds of sequence,
  // and after one and two bytes of a three-byte character.
  for (const char* start : {"\x1b", "\x1b[", "\x1b[1;", "\x1bO", "\xe2", "\xe2\x95"}) {
    KeyDecoder held(Charset::kUtf8);
    held.Feed(start, keys);
    EXPECT_TRUE(held.Holding()) << Render(keys);
  }
}

}  // namespace
}  // namespace console
