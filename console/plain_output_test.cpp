#include "console/plain_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace console {
namespace {

struct Sent {
  std::string text;
  std::vector<std::size_t> writes;  // the size of each write to the device
  bool fail = false;
};

PlainOutput OutputInto(Sent& sent, std::size_t holdLimit = PlainOutput::kHoldLimit) {
  return PlainOutput(
      [&sent](std::string_view bytes) {
        if (sent.fail) {
          return false;
        }
        sent.text.append(bytes);
        sent.writes.push_back(bytes.size());
        return true;
      },
      {}, holdLimit);
}

// The text sent once what is held has gone out: every complete line, and the current line as
// far as a flush let it go.
std::string Complete(PlainOutput& output, Sent& sent) {
  EXPECT_TRUE(output.SendHeld());
  return sent.text;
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
  EXPECT_EQ(Complete(output, sent), "\n first\n" + std::string(100, 'w') + "\n");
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
  EXPECT_EQ(Complete(output, sent), "report row\n PROMPT: abc\n");
  output.Write("   ");
  output.Clear();
  output.Write("x");
  output.Clear();
  EXPECT_EQ(Complete(output, sent), "report row\n PROMPT: abc\nx\n");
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
  EXPECT_EQ(Complete(output, sent), " P: abc\n");
  // What was sent already stays; editing goes on after it.
  output.Write("Q:");
  output.Flush();
  output.EraseBack();
  output.EraseBack();
  output.Write("z");
  output.WriteLineEnd();
  EXPECT_EQ(Complete(output, sent), " P: abc\nQ:z\n");
}

// On a terminal, Backspace rubs out what was shown (backspace, blank, backspace) and nothing for
// a character not sent yet, which is taken out of the line before it goes.
TEST(PlainOutputTest, BackspaceOnATerminalRubsOutOnlyWhatWasShown) {
  Sent sent;
  PlainOutput output = OutputInto(sent);
  output.ShowOnTerminal();
  output.Write("> a");
  output.Flush();
  output.Write("b");
  output.EraseBack();
  output.Flush();
  EXPECT_EQ(sent.text, "> a") << "the b was never shown";
  output.EraseBack();
  output.Flush();
  EXPECT_EQ(sent.text, "> a\b \b");
  output.Write("c");
  output.WriteLineEnd();
  EXPECT_EQ(Complete(output, sent), "> a\b \bc\n");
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

TEST(PlainOutputTest, ReportsTheSinksFailureAtTheWrite) {
  Sent sent;
  PlainOutput output = OutputInto(sent);
  sent.fail = true;
  output.Write("text");
  EXPECT_TRUE(output.WriteLineEnd()) << "held, not written yet";
  output.Write("more");
  EXPECT_FALSE(output.Flush());
  // What the device did not take is not sent again; only the line it was on is ended.
  sent.fail = false;
  EXPECT_TRUE(output.Finish());
  EXPECT_EQ(sent.text, "\n");

  sent.fail = true;
  output.Write("last");
  EXPECT_FALSE(output.Finish());
}

TEST(PlainOutputTest, OneWriteForEachFlush) {
  Sent sent;
  PlainOutput output = OutputInto(sent);
  output.Clear();
  for (int row = 1; row <= 24; ++row) {
    output.MoveCursor(1, row);
    output.Write(" row " + std::to_string(row) + "   ");
  }
  output.MoveCursor(1, 25);
  output.Write(" PROMPT: ");
  EXPECT_TRUE(sent.writes.empty()) << "nothing is written before the program waits";
  EXPECT_TRUE(output.Flush());
  ASSERT_EQ(sent.writes.size(), 1u);
  EXPECT_TRUE(sent.text.starts_with(" row 1\n row 2\n")) << sent.text;
  EXPECT_TRUE(sent.text.ends_with(" row 24\n PROMPT:")) << sent.text;
  EXPECT_TRUE(output.Flush());
  EXPECT_EQ(sent.writes.size(), 1u) << "nothing new: no write";
  // The typed line's echo, sent by the next flush together with what follows it.
  output.Write("abc");
  output.WriteLineEnd();
  output.Write(" NEXT: ");
  EXPECT_TRUE(output.SendHeld());
  EXPECT_EQ(sent.writes.size(), 2u);
  EXPECT_TRUE(sent.text.ends_with(" PROMPT: abc\n")) << "the unfinished line stays";
  EXPECT_TRUE(output.Finish());
  EXPECT_TRUE(sent.text.ends_with(" PROMPT: abc\n NEXT:\n"));
}

TEST(PlainOutputTest, WhatIsHeldStaysWithinItsBound) {
  constexpr std::size_t kLimit = 100;
  Sent sent;
  PlainOutput output = OutputInto(sent, kLimit);
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    const std::string line = "line " + std::to_string(i);
    output.Write(line);
    output.WriteLineEnd();
    expected += line + "\n";
  }
  // Sent as soon as a line takes it past the bound, and never more than that line beyond it.
  ASSERT_FALSE(sent.writes.empty());
  for (const std::size_t size : sent.writes) {
    EXPECT_GT(size, kLimit);
    EXPECT_LE(size, kLimit + 8);
  }
  EXPECT_TRUE(output.Finish());
  EXPECT_EQ(sent.text, expected);
}

}  // namespace
}  // namespace console
