#include "console/terminal/terminfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "console/terminal/key_decoder.h"

namespace console {
namespace {

// The installed descriptions, read as the painter gets them.
TEST(TerminfoTest, ReadsWhatEachTerminalCanDo) {
  struct Case {
    const char* name;
    const char* home;      // the cursor to row 1, column 1; "" when it cannot be placed
    const char* column10;  // hpa 10; "" when lacking
    const char* scroll3;   // indn 3; "" when lacking
    const char* clear;
  };
  const Case cases[] = {
      {"xterm", "\x1b[1;1H", "\x1b[10G", "\x1b[3S", "\x1b[H\x1b[2J"},
      {"tmux", "\x1b[1;1H", "\x1b[10G", "\x1b[3S", "\x1b[H\x1b[J"},
      // Padding ("$<5>") is left out.
      {"vt100", "\x1b[1;1H", "", "", "\x1b[H\x1b[J"},
      {"linux", "\x1b[1;1H", "\x1b[10G", "", "\x1b[H\x1b[J"},
      {"dumb", "", "", "", ""},
  };
  for (const Case& c : cases) {
    std::string problem;
    const std::optional<TerminalCapabilities> terminal = ReadTerminfo(c.name, problem);
    ASSERT_TRUE(terminal.has_value()) << c.name << ": " << problem;
    EXPECT_EQ(terminal->CanPaint(), *c.home != '\0') << c.name;
    if (terminal->CanPaint()) {
      EXPECT_EQ(terminal->CursorAt(1, 1), c.home) << c.name;
      EXPECT_EQ(terminal->CursorAt(25, 80), "\x1b[25;80H") << c.name;
      EXPECT_EQ(terminal->eraseLineEnd, "\x1b[K") << c.name;
    }
    EXPECT_EQ(terminal->columnAt.empty() ? "" : terminal->columnAt[9], c.column10) << c.name;
    EXPECT_EQ(terminal->scrollUpBy.empty() ? "" : terminal->scrollUpBy[2], c.scroll3) << c.name;
    EXPECT_EQ(terminal->clearScreen, c.clear) << c.name;
    EXPECT_EQ(terminal->scrollUp, "\n") << c.name;
  }
  std::string problem;
  EXPECT_FALSE(ReadTerminfo("no-such-terminal-type", problem).has_value());
  EXPECT_EQ(problem, "no terminfo entry");
}

// The modes the painter puts the terminal in, in each description's own sequences and only those
// it has: the scroll region over every row, insert mode off, wrapping as described, the cursor
// visible, the keypad sending its characters; and on a terminal of xterm's kind, the keys sent as
// plain characters (the keyboard protocols off).
TEST(TerminfoTest, ReadsTheSequencesOfTheUsualModes) {
  const std::pair<const char*, const char*> cases[] = {
      {"xterm", "\x1b[1;30r\x1b[4l\x1b[?7h\x1b[?12l\x1b[?25h\x1b[?1l\x1b>\x1b[<u\x1b[>4m"},
      {"tmux", "\x1b[1;30r\x1b[4l\x1b[34h\x1b[?25h\x1b[?1l\x1b>\x1b[<u\x1b[>4m"},
      // No keyboard protocols: none turned off.
      {"screen", "\x1b[1;30r\x1b[4l\x1b[34h\x1b[?25h\x1b[?1l\x1b>"},
      {"rxvt-unicode", "\x1b[1;30r\x1b[4l\x1b[?7h\x1b[?12l\x1b[?25h\x1b>"},
      {"vt100", "\x1b[1;30r\x1b[?7h\x1b[?1l\x1b>"},
      {"linux", "\x1b[1;30r\x1b[4l\x1b[?7h\x1b[?25h\x1b[?0c"},
  };
  for (const auto& [name, modes] : cases) {
    std::string problem;
    const std::optional<TerminalCapabilities> terminal = ReadTerminfo(name, problem);
    ASSERT_TRUE(terminal.has_value()) << name << ": " << problem;
    EXPECT_EQ(terminal->UsualModes(30), modes) << name;
    // With the height not known, the scroll region is left as it is.
    EXPECT_EQ(terminal->UsualModes(0),
              std::string(modes).substr(std::string_view("\x1b[1;30r").size()))
        << name;
  }
  std::string problem;
  EXPECT_FALSE(ReadTerminfo("no-such-terminal-type", problem).has_value());
  EXPECT_EQ(problem, "no terminfo entry");
}

// Every key the descriptions of the terminals tried (those the README names, and rxvt-unicode)
// declare is taken whole, with what is typed after it in the same read or in later ones: at most
// one key, then the characters typed. rxvt-unicode's keys that end in "$" (Shift-End, ESC [ 8 $)
// among them, which the grammar of control sequences alone would read on past.
TEST(TerminfoTest, EveryDeclaredKeyIsTakenWhole) {
  for (const char* name :
       {"xterm", "xterm-256color", "screen", "tmux", "vt100", "vt220", "linux", "rxvt-unicode"}) {
    std::string problem;
    const std::optional<TerminalCapabilities> terminal = ReadTerminfo(name, problem);
    ASSERT_TRUE(terminal.has_value()) << name << ": " << problem;
    EXPECT_GT(terminal->keys.size(), 10u) << name;
    if (name == std::string("rxvt-unicode")) {
      EXPECT_NE(std::find(terminal->keys.begin(), terminal->keys.end(), "\x1b[8$"),
                terminal->keys.end());
    }
    for (const std::string& key : terminal->keys) {
      for (const std::vector<std::string>& reads :
           {std::vector<std::string>{"x" + key + "12ab"}, {"x", key, "1", "2", "a", "b"}}) {
        KeyDecoder decoder(Charset::kUtf8);
        decoder.DeclareKeys(terminal->keys);
        std::deque<Key> keys;
        for (const std::string& read : reads) {
          decoder.Feed(read, keys);
        }
        decoder.Settle(keys);
        // The key's own is one key, or none for one that looks like a report (xterm's Shift-F3
        // is the cursor's position in row 1).
        if (keys.size() == 6) {
          keys.erase(keys.begin() + 1);
        }
        std::string typed;
        for (const Key& k : keys) {
          typed += k.kind == KeyKind::kFunction ? '#' : static_cast<char>(k.code);
        }
        EXPECT_TRUE(typed == "x12ab")
            << name << ": " << ::testing::PrintToString(key) << " in " << reads.size()
            << " reads gives " << keys.size() << " keys, " << ::testing::PrintToString(typed);
      }
    }
  }
}

}  // namespace
}  // namespace console
