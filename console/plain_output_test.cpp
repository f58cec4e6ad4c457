#include "console/plain_output.h"

#include <gtest/gtest.h>

#include <string>

namespace console {
namespace {

struct Sent {
  std::string text;
  bool fail = false;
};

PlainOutput OutputInto(Sent& sent) {
  return PlainOutput([&sent](std::string_view bytes) {
    if (sent.fail)
      return false;
    sent.text.append(bytes);
    return true;
  });
}

TEST(PlainOutputTest, LinesWithTrailingBlanksTrimmed) {
  Sent sent;
  PlainOutput output = OutputInto(sent);
  output.Clear();
  output.WriteLineEnd();
  output.Write(" first   ");
  output.WriteLineEnd();
  output.Write(std::string(100, 'w'));  // no wrap at 80 columns
  output.WriteLineEnd();
  EXPECT_EQ(sent.text, "\n first\n" + std::string(100, 'w') + "\n");
}

TEST(PlainOutputTest, CursorMovesEndALineOfTextAndDropABlankOne) {
  Sent sent;
  PlainOutput output = OutputInto(sent);
  output.Write("report row");
  output.MoveCursor(1, 24);  // ends "report row"
  output.Write(std::string(72, ' '));
  output.MoveCursor(1, 25);  // drops the blanks
  output.Write(" PROMPT: ");
  output.Flush();  // the prompt is sent before the program waits, up to its last non-blank
  EXPECT_EQ(sent.text, "report row\n PROMPT:");
  output.Write("abc");
  output.WriteLineEnd();
  EXPECT_EQ(sent.text, "report row\n PROMPT: abc\n");
  output.Write("   ");
  output.Clear();
  output.Write("x");
  output.Clear();
  EXPECT_EQ(sent.text, "report row\n PROMPT: abc\nx\n");
}

TEST(PlainOutputTest, EraseBackEditsTheLineNotYetSent) {
  Sent sent;
  PlainOutput output = OutputInto(sent);
  output.Write(" P: ");
  output.Flush();
  output.Write("abx");
  output.EraseBack();
  output.Write("c");
  output.WriteLineEnd();
  EXPECT_EQ(sent.text, " P: abc\n");
  // What was sent already stays; editing goes on after it.
  output.Write("Q:");
  output.Flush();
  output.EraseBack();
  output.EraseBack();
  output.Write("z");
  output.WriteLineEnd();
  EXPECT_EQ(sent.text, " P: abc\nQ:z\n");
}

TEST(PlainOutputTest, FinishCompletesTheLastLine) {
  Sent sent;
  PlainOutput output = OutputInto(sent);
  output.Write("^C");
  EXPECT_TRUE(output.Finish());
  EXPECT_EQ(sent.text, "^C\n");
  output.Write("   ");
  EXPECT_TRUE(output.Finish());
  EXPECT_EQ(sent.text, "^C\n");
}

TEST(PlainOutputTest, ReportsTheSinksFailure) {
  Sent sent;
  PlainOutput output = OutputInto(sent);
  sent.fail = true;
  output.Write("text");  // kept until the line is sent
  EXPECT_FALSE(output.WriteLineEnd());
  output.Write("more");
  EXPECT_FALSE(output.Flush());
}

}  // namespace
}  // namespace console
