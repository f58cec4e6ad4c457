#include "console/terminal/posix_terminal.h"

#include <gtest/gtest.h>

#include <string_view>

namespace console {
namespace {

TEST(PosixTerminalTest, AWriteCutShortEndsOnTheBoundaryOfASequence) {
  // Offsets are into the string; each is answered with the end of the unit it falls in.
  const struct {
    std::string_view bytes;
    std::size_t offset;
    std::size_t boundary;
  } cases[] = {
      {"ab", 1, 1},
      {"ab", 2, 2},
      {"a\x1b[12;40Hb", 1, 1},  // before the sequence
      {"a\x1b[12;40Hb", 2, 9},  // just after its ESC
      {"a\x1b[12;40Hb", 8, 9},  // before its final byte
      {"a\x1b[12;40Hb", 9, 9},  // just after it
      {"\x1b[?25lx", 3, 6},     // private parameters
      {"\x1b(Bx", 2, 3},        // an intermediate, then the final byte
      {"\x1b"
       "7x",
       1, 2},                        // ESC and one byte
      {"\x1b]0;title\x07x", 4, 10},  // a string ended by BEL
      {"\x1b]0;t\x1b\\x", 6, 7},     // a string ended by ESC backslash
      {"\x1b[1", 2, 3},              // the bytes end inside the sequence
      {"\xe2\x95\x94x", 1, 3},       // inside a UTF-8 character
      {"\xe2\x95\x94x", 3, 3},
      {"\xc3\xa9\xc3\xa9", 3, 4},
      {"\xf0\x9f\x98\x80x", 1, 4},  // inside a 4-byte character
      {"\xf0\x9f\x98\x80x", 3, 4},
      {"\xe9t\xe9", 1, 1},  // Latin-1: one byte each
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SequenceBoundary(c.bytes, c.offset), c.boundary)
        << testing::PrintToString(std::string(c.bytes)) << " at " << c.offset;
  }
}

}  // namespace
}  // namespace console
