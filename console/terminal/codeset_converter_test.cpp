/*
 * Runs a table of conversions, each on a fresh converter, that reaches all four statuses, then
 * tries a set that cannot be opened.
 */
#include "console/terminal/codeset_converter.h"

#include <gtest/gtest.h>

namespace console {
namespace {

TEST(CodesetConverterTest, ConvertsAndTellsIncompleteFromInvalid) {
  using Status = CodesetConverter::Result::Status;
  struct Case {
    const char* name;
    const char* to;
    const char* from;
    std::string input;
    std::size_t limit;
    Status status;
    std::size_t consumed;
    std::string output;
  };
  // A4h begins a two-byte EUC-JP character, so alone it is incomplete, while followed by "A" it is
  // invalid. That literal is split because "A" would be read as another hex digit. In the last
  // case 4 bytes hold one UTF-32 character, so 2 of the 4 input bytes are consumed.
  const Case cases[] = {
      {"Latin-1 has e acute", "ISO-8859-1", "UTF-8", "caf\u00e9", 8, Status::kDone, 5, "caf\xe9"},
      {"Latin-1 has no euro sign", "ISO-8859-1", "UTF-8", "a\u20ac", 8, Status::kInvalid, 1, "a"},
      {"a character begun", "UTF-32LE", "EUC-JP", "\xa4", 4, Status::kIncomplete, 0, ""},
      {"bytes of no character", "UTF-32LE", "EUC-JP",
       "\xa4"
       "A",
       4, Status::kInvalid, 0, ""},
      {"the output limit stops after one character", "UTF-32LE", "EUC-JP", "\xa4\xa2\xa4\xa4", 4,
       Status::kFull, 2, std::string("\x42\x30\x00\x00", 4)},
  };
  for (const Case& c : cases) {
    CodesetConverter converter(c.to, c.from);
    ASSERT_TRUE(converter.ok()) << c.name;
    const CodesetConverter::Result result = converter.Convert(c.input, c.limit);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.consumed, c.consumed) << c.name;
    EXPECT_EQ(result.output, c.output) << c.name;
  }
  // A set the C library does not know converts nothing.
  CodesetConverter unknown("no-such-set", "UTF-8");
  EXPECT_FALSE(unknown.ok());
  // Convert may be called even when ok() is false.
  EXPECT_EQ(unknown.Convert("a", 4).status, Status::kInvalid);
}

}  // namespace
}  // namespace console
