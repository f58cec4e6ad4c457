/*
 * Checks that terminal input bytes become the right keys: the tests feed byte strings to a
 * KeyDecoder, collect the keys in a deque and compare them, written as text by Render, with the
 * text expected. One read is one Feed call and a timeout is one Settle call, so no terminal or
 * clock takes part. One table lists reads with their keys; another lists whole sequences, which
 * are then cut at every byte and paired with one another. The remaining tests cover keys declared
 * in advance and how long unfinished input is waited for. A decoder keeps state between calls, so
 * input that must be judged alone gets a new one.
 */
#include "console/terminal/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace console {
namespace {

// Keys written as text: "{F}" a function key, "{Esc}", "{Enter}", any other code as its byte.
std::string Render(const std::deque<Key>& keys) {
  // Which function key was pressed is not written, so an expected "{F}" checks that one key came
  // at that place, not which key it was.
  std::string text;
  for (const Key& key : keys) {
    // The kind is tested before the code, so a function key whose code happens to equal kEscape or
    // kEnter still comes out as "{F}".
    if (key.kind == KeyKind::kFunction) {
      text += "{F}";
    } else if (key.code == kEscape) {
      text += "{Esc}";
    } else if (key.code == kEnter) {
      text += "{Enter}";
    } else {
      // Character codes are code page 437 bytes, not the bytes that were fed: the UTF-8 pair C3 A9
      // is expected back as the single byte 82h.
      text += static_cast<char>(key.code);
    }
  }
  return text;
}

// A marker compared by its text, not by its address, so a read with exactly this text would be
// taken as a pause and never reach Feed.
constexpr const char* kPause = "<no more bytes in time>";

// These three stand before kCases because its entries copy them, and objects in one file are
// initialized in the order they are defined.
const Charset kLatin1 = CharsetOfCodeset("ISO-8859-1");
// Here 8Fh begins a three-byte character (8F AB B1 gives 82h), while in the UTF-8 cases the same
// byte acts as ESC O: 8Fh then "r" is the keypad's 2.
const Charset kEucJp = CharsetOfCodeset("EUC-JP");
// The second and fourth bytes of a four-byte character can be ASCII digits: 81 30 87 35 must give
// the one key 80h, with no typed "0" or "5" left over.
const Charset kGb18030 = CharsetOfCodeset("GB18030");

// An aggregate filled by position; an entry that stops after `keys` is decoded as UTF-8.
struct Case {
  const char* name;
  std::vector<std::string> reads;  // what each read returns; kPause for a timeout
  // What Render must give for all the reads of the case together, not for each read.
  std::string keys;
  Charset charset = Charset::kUtf8;
};

// Some literals are cut in two because a hex escape takes every hex digit after it: "\xac"
// followed directly by "b" would be one escape. In the kitty cases the modifiers number is one
// more than a sum of bits: 66 is 1 + 64 (Caps Lock) + 1 (Shift), and the two cancel, so 97;66 is
// "a", while 97;2 and 97;65 are "A". An event of 2 is a repeat and gives a key again; 3 is a
// release and gives none.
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
    {"the keypad's application sequences are its keys",
     {"\x1bOp\x1bOq\x1bOy\x1bOj\x1bOk\x1bOl\x1bOm\x1bOn\x1bOo\x1bOX\x1bO", "M\x8fr"},
     "019*+,-./={Enter}2"},
    {"near misses of the keypad's sequences",
     {"\x1bOP\x1bO2q\x1b[q\x1b[[q\x1bOz"},
     "{F}{F}{F}{F}{F}"},
    {"Alt-letter", {"\x1bx", "y"}, "{F}y"},
    {"Alt-[ and Alt-O after a pause", {"\x1b[", kPause, "\x1bO", kPause}, "{F}{F}"},
    {"Escape twice", {"\x1b\x1b[A"}, "{Esc}{F}"},
    {"Alt-Enter is one key", {"\x1b\r"}, "{F}"},
    {"Alt-Space is one key", {"\x1b a"}, "{F}a"},
    {"Alt and a UTF-8 character is one key", {"\x1b\xc3\xa9"}, "{F}"},
    {"Escape then the break key", {"\x1b\x03"}, "{Esc}\x03"},
    {"a control code ends a malformed sequence", {"\x1b[12\r"}, "{F}{Enter}"},
    {"7Fh ends a malformed sequence and is a key", {"\x1b[12\x7f"}, "{F}\x7f"},
    {"a character ends a malformed sequence and is a key", {"\x1b[12\xc3\xa9"}, "{F}\x82"},
    {"a long sequence is taken whole", {"\x1b[" + std::string(40, '1') + "~"}, "{F}"},
    {"a control code ends a string and is a key", {"\x1b]0;ti\rx"}, "{F}{Enter}x"},
    {"an unfinished string at a pause", {"\x1b]0;ti", kPause, "x"}, "{F}x"},
    {"another sequence ends a string", {"\x1b]0;t\x1b[A"}, "{F}{F}"},
    {"a control code ends a mouse report", {"\x1b[M \r"}, "{F}{Enter}"},
    {"Ctrl-C after a sequence", {"\x1b[A\x03"}, "{F}\x03"},
    // The kitty keyboard protocol's keys, CSI code[:shifted] [; modifiers[:event] [; text]] u.
    {"kitty: Ctrl-C, Escape, Enter, a letter, Backspace",
     {"\x1b[99;5u\x1b[27u\x1b[13u\x1b[97u\x1b[127u"},
     "\x03{Esc}{Enter}a\x7f"},
    {"kitty: Shift and Caps Lock with a letter", {"\x1b[97;2u\x1b[97;65u\x1b[97;66u"}, "AAa"},
    {"kitty: Shift with the shifted key said, and without", {"\x1b[49:33;2u\x1b[49;2u"}, "!{F}"},
    {"kitty: the text the key typed", {"\x1b[97;2;65u\x1b[101;1;233u"}, "A\x82"},
    {"kitty: a character beyond ASCII, and one with no code page 437 form",
     {"\x1b[233u\x1b[8364u"},
     "\x82{F}"},
    {"kitty: Ctrl-A, Alt-a, Super-a, Ctrl-1",
     {"\x1b[97;5u\x1b[97;3u\x1b[97;9u\x1b[49;5u"},
     "\x01{F}{F}{F}"},
    {"kitty: a key repeated, and let go", {"\x1b[97;1:2u\x1b[97;1:3u\x1b[13;1:3u"}, "a"},
    {"kitty: the keypad, and a key of the protocol's own",
     {"\x1b[57399u\x1b[57408u\x1b[57414u\x1b[57364u"},
     "09{Enter}{F}"},
    {"kitty: near misses", {"\x1b[>1u\x1b[=1u\x1b[u\x1b[97;1$u"}, "{F}{F}{F}{F}"},
    // xterm's modifyOtherKeys, CSI 27 ; modifiers ; character ~.
    {"modifyOtherKeys: Ctrl-C, Ctrl-A, Shift-1, Shift-Enter",
     {"\x1b[27;5;99~\x1b[27;5;97~\x1b[27;2;33~\x1b[27;2;13~"},
     "\x03\x01!{Enter}"},
    {"modifyOtherKeys: Alt and Ctrl with a digit are no keys of line input",
     {"\x1b[27;3;97~\x1b[27;5;49~"},
     "{F}{F}"},
    {"modifyOtherKeys: near misses",
     {"\x1b[27;5~\x1b[27;5;99;1~\x1b[15;5~\x1b[28;5;99~"},
     "{F}{F}{F}{F}"},
    {"rxvt's keys with Shift end at their \"$\"", {"x\x1b[8$ib\x1b[23$12ab"}, "x{F}ib{F}12ab"},
    {"near misses of rxvt's keys", {"\x1b[8;2$y\x1b[?8$y\x1b[$a"}, "{F}"},
    {"a legacy key let go is no key", {"\x1b[1;1:3A\x1b[15;5:3~x"}, "x"},
    {"ASCII terminal: high bytes are ignored keys",
     {"a\xe9"
      "b"},
     "a{F}b",
     Charset::kAscii},
    {"Latin-1", {"caf\xe9 \xc7\xa4"}, "caf\x82 \x80{F}", kLatin1},
    {"EUC-JP: a character split between reads", {"\x8f\xab", "\xb1!"}, "\x82!", kEucJp},
    {"EUC-JP: a character with no code page 437 form is one ignored key",
     {"\xa4\xa2"
      "b"},
     "{F}b",
     kEucJp},
    {"EUC-JP: bytes of no character are dropped, not what follows them",
     {"\xa4"
      "A\xa4\r\xa4\xa2"},
     "A{Enter}{F}",
     kEucJp},
    {"EUC-JP: unfinished character at a pause is dropped", {"\xa4", kPause, "e"}, "e", kEucJp},
    {"GB18030: a four-byte character", {"\x81\x30", "\x87\x35"}, "\x80", kGb18030},
};

// Runs each entry of kCases through its own decoder, so state left by one entry cannot change the
// next.
TEST(KeyDecoderTest, BytesToKeys) {
  for (const Case& c : kCases) {
    KeyDecoder decoder(c.charset);
    // Kept across the reads of a case, so that a key completed by a later read lands after the
    // earlier ones.
    std::deque<Key> keys;
    for (const std::string& read : c.reads) {
      if (read == kPause) {
        // A pause forces a decision on what is held: a lone Escape becomes a key, "ESC [" becomes
        // one function key, and a lone C3h is dropped.
        decoder.Settle(keys);
      } else {
        decoder.Feed(read, keys);
      }
    }
    EXPECT_EQ(Render(keys), c.keys) << c.name;
    // Input must therefore end on something complete or with kPause. A final CR counts as
    // complete: its Enter is given at once, and an LF in the next read is then swallowed rather
    // than the CR being held back for it.
    EXPECT_FALSE(decoder.Holding()) << c.name;
  }
}

// Escape sequences a terminal sends, each for one key or one report, between "AB" and "C":
// split between two reads at every byte, and one byte a read, the keys are A, B, one function
// key for a key (none for a report or an answer to a question) and C.
TEST(KeyDecoderTest, EverySequenceIsTakenWhole) {
  struct Whole {
    const char* name;
    std::string bytes;
    // True for input that must vanish without a key, which includes a key let go.
    bool report = false;
    Charset charset = Charset::kUtf8;
  };
  // Fields are given by position, so an entry naming a charset must also write the report flag
  // before it, even when that is false.
  const Whole sequences[] = {
      {"Alt-Backspace", "\x1b\x7f"},
      {"Alt-Backspace as Ctrl-H", "\x1b\x08"},
      {"Alt-Enter", "\x1b\r"},
      {"Alt-Enter as CR LF", "\x1b\r\n"},
      {"Alt-Tab", "\x1b\t"},
      {"Alt-Space", "\x1b "},
      {"Alt and a UTF-8 character", "\x1b\xc3\xa9"},
      {"Alt and a character with no code page 437 form", "\x1b\xe2\x82\xac"},
      {"arrow key with modifiers", "\x1b[1;5D"},
      {"Linux console F1", "\x1b[[A"},
      {"a control sequence of many parameters", "\x1b[" + std::string(40, '1') + "~"},
      {"an Alt key of the kitty keyboard protocol", "\x1b[97;3u"},
      {"an Alt key of modifyOtherKeys", "\x1b[27;3;97~"},
      {"a key let go, of the kitty keyboard protocol", "\x1b[97;1:3u", true},
      {"8-bit CSI",
       "\x9b"
       "A"},
      {"8-bit CSI with parameters",
       "\x9b"
       "15;2~"},
      {"8-bit SS3", "\x8fP"},
      {"CSI as the UTF-8 of U+009B",
       "\xc2\x9b"
       "A"},
      {"Latin-1: Alt and a character", "\x1b\xe9", false, kLatin1},
      {"Latin-1: 8-bit CSI",
       "\x9b"
       "1;5A",
       false, kLatin1},
      {"EUC-JP: Alt and a character", "\x1b\xa4\xa2", false, kEucJp},
      {"GB18030: Alt and a four-byte character", "\x1b\x81\x30\x87\x35", false, kGb18030},
      // Reports and answers.
      {"focus in", "\x1b[I", true},
      {"focus out", "\x1b[O", true},
      {"old mouse report", "\x1b[M !\"", true},
      {"old mouse report, UTF-8 coordinates", "\x1b[M \xc3\xa8\xc4\x80", true},
      {"SGR mouse report", "\x1b[<0;120;40M", true},
      {"SGR mouse release", "\x1b[<0;12;4m", true},
      {"urxvt mouse report", "\x1b[32;120;40M", true},
      {"cursor position report", "\x1b[12;40R", true},
      {"cursor position report in row 1", "\x1b[1;2R", true},
      {"extended cursor position report", "\x1b[?12;40;1R", true},
      {"primary device attributes", "\x1b[?64;1;2;6;22c", true},
      {"primary device attributes of a VT220", "\x1b[?62;22c", true},
      {"secondary device attributes", "\x1b[>41;380;0c", true},
      {"device status", "\x1b[0n", true},
      {"a mode's state", "\x1b[?2004;2$y", true},
      {"window size", "\x1b[8;25;80t", true},
      {"terminal parameters", "\x1b[2;1;1;112;112;1;0x", true},
      {"keyboard protocol flags", "\x1b[?1u", true},
      {"modified keys' state", "\x1b[>4;2m", true},
      {"OSC ended by BEL", "\x1b]11;rgb:ffff/ffff/ffff\x07", true},
      {"OSC ended by ST", "\x1b]0;title\x1b\\", true},
      {"OSC with UTF-8 text", "\x1b]2;caf\xc3\xa9 \xe2\x9c\x9c\x07", true},
      {"OSC ended by the UTF-8 of ST", "\x1b]2;t\xc2\x9c", true},
      {"an empty OSC ended by the 8-bit ST", "\x1b]\x9c", true},
      {"DCS", "\x1bP1+r544e=787465726d\x1b\\", true},
      {"tertiary device attributes", "\x1bP!|00000000\x1b\\", true},
      {"APC", "\x1b_Gi=1;OK\x1b\\", true},
      {"APC as the UTF-8 of U+009F",
       "\xc2\x9f"
       "Gi=1;OK\x1b\\",
       true},
      {"8-bit OSC and ST",
       "\x9d"
       "0;t\x9c",
       true},
      {"8-bit DCS ended by Escape",
       "\x90"
       "1$r0m\x1b\\",
       true},
      {"8-bit cursor position report",
       "\x9b"
       "3;7R",
       true},
      {"Latin-1: 8-bit OSC",
       "\x9d"
       "0;caf\xe9\x07",
       true, kLatin1},
  };
  for (const Whole& c : sequences) {
    std::vector<std::vector<std::string>> splits;
    // Both ends are included, so n bytes give n + 1 splits: for ESC 7Fh the first read is "AB",
    // "AB" ESC, or "AB" ESC 7Fh. At the ends the sequence arrives whole, in the second read or in
    // the first.
    for (std::size_t at = 0; at <= c.bytes.size(); ++at) {
      splits.push_back({"AB" + c.bytes.substr(0, at), c.bytes.substr(at) + "C"});
    }
    std::vector<std::string> bytewise;
    // The joined string is a temporary, which the range-for keeps alive until the loop is done.
    for (const char byte : "AB" + c.bytes + "C") {
      bytewise.emplace_back(1, byte);
    }
    splits.push_back(bytewise);
    for (const std::vector<std::string>& reads : splits) {
      // Settle is not called for any split, so a sequence must end by its own bytes; if it waited
      // for a pause or read on, the "C" would be lost or late.
      KeyDecoder decoder(c.charset);
      std::deque<Key> keys;
      for (const std::string& read : reads) {
        decoder.Feed(read, keys);
      }
      // The size in the message tells the splits apart: 1 is the byte-by-byte run, and 2 + n is a
      // first read that took n bytes of the sequence.
      EXPECT_EQ(Render(keys), c.report ? "ABC" : "AB{F}C")
          << c.name << ", first read " << reads[0].size();
      EXPECT_FALSE(decoder.Holding()) << c.name;
    }
  }
  // Each right after each other, in UTF-8: nothing of the one before (its private marker, its
  // intermediate, the last byte of its string) changes how the next is read.
  for (const Whole& first : sequences) {
    // Takes both orders of a pair and each sequence after itself.
    for (const Whole& second : sequences) {
      // One decoder has one charset, so only entries that share UTF-8 can be put in the same
      // input.
      if (first.charset.kind() != Charset::Kind::kUtf8 ||
          second.charset.kind() != Charset::Kind::kUtf8) {
        continue;
      }
      KeyDecoder decoder(Charset::kUtf8);
      std::deque<Key> keys;
      // The "B" between the two shows that the first sequence ended exactly at its last byte: had
      // it read on, the "B" would be missing from the keys.
      decoder.Feed("A" + first.bytes + "B" + second.bytes + "C", keys);
      // The std::string around "A" is needed because two plain literals cannot be added, and the
      // parentheses because + binds tighter than the conditional.
      EXPECT_EQ(Render(keys), std::string("A") + (first.report ? "" : "{F}") + "B" +
                                  (second.report ? "" : "{F}") + "C")
          << first.name << ", then " << second.name;
    }
  }
}

// A key the terminal's description declares ends where it ends, though the grammar would read
// on; one that begins a longer declared key goes on to it; the 8-bit CSI is its 7-bit form. An
// undeclared sequence of that shape ends by the grammar.
TEST(KeyDecoderTest, DeclaredKeysEndWhereTheyEnd) {
  KeyDecoder decoder(Charset::kUtf8);
  // Cut after the escape because "9" is a hex digit and would otherwise become part of it.
  const std::string eightBit =
      "\x9b"
      "9#";
  decoder.DeclareKeys({"\x1b[5%", "\x1b[7%", "\x1b[7%!", eightBit, ""});
  std::deque<Key> keys;
  // ESC [ 5 % ends at its "%", so "b" is typed; ESC [ 7 % goes on to take the "!"; ESC [ 9 #
  // matches the key declared with 9Bh. ESC [ 6 % is not declared, so it reads on to its final byte
  // "e", and only "f" is left as a letter.
  decoder.Feed("a\x1b[5%b\x1b[7%!c\x1b[9#d\x1b[6%ef", keys);
  EXPECT_EQ(Render(keys), "a{F}b{F}c{F}d{F}f");
}

// Checks when input is held back and how long the caller should wait for the rest before calling
// Settle.
TEST(KeyDecoderTest, HoldsOnlyWhatTheNextByteDecides) {
  KeyDecoder decoder(Charset::kUtf8);
  std::deque<Key> keys;
  decoder.Feed("a", keys);
  EXPECT_FALSE(decoder.Holding());
  decoder.Settle(keys);
  EXPECT_EQ(Render(keys), "a") << "a pause with nothing held adds nothing";
  // Within a sequence the escape pause; the rest of a character that has begun is waited for
  // longer.
  const std::pair<const char*, int> starts[] = {
      {"\x1b", kEscapeTimeoutMs},        {"\x1b[", kEscapeTimeoutMs},
      {"\x1b[1;", kEscapeTimeoutMs},     {"\x1bO", kEscapeTimeoutMs},
      {"\x1b]0;", kEscapeTimeoutMs},     {"\x1b[M", kEscapeTimeoutMs},
      {"\xe2", kCharacterTimeoutMs},     {"\xe2\x95", kCharacterTimeoutMs},
      {"\x1b\xc3", kCharacterTimeoutMs},
  };
  // ESC [ M is still held although a letter usually ends such a sequence, because an old mouse
  // report has three more characters after it. ESC then C3h takes the character's timeout, not the
  // escape one: once a character has begun, it decides the wait.
  for (const auto& [start, timeout] : starts) {
    // A new decoder for each start, as the one before is left holding its unfinished bytes. The
    // shared deque is only somewhere for Feed to put keys and is not looked at again.
    KeyDecoder held(Charset::kUtf8);
    held.Feed(start, keys);
    // PrintToString writes control bytes as escapes, so a failure message does not send a raw
    // Escape to the terminal showing it.
    EXPECT_TRUE(held.Holding()) << ::testing::PrintToString(std::string(start));
    EXPECT_EQ(held.HoldTimeoutMs(), timeout) << ::testing::PrintToString(std::string(start));
  }
}

}  // namespace
}  // namespace console
