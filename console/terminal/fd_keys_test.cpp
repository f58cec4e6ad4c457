/*
 * Sends exact bytes through a pipe to an FdKeySource and checks the keys, breaks and hang-ups that
 * come out, first at the source and then through a Console whose output is collected in a string.
 * The pipe buffers what is sent, so one thread can play both typist and reader. A test that reads
 * on to the end must close the writer first, or the read blocks. Signal handlers belong to the
 * whole process, so the tests that install them put the default action back.
 */
#include "console/terminal/fd_keys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <string_view>

#include "console/console.h"
#include "console/plain_output.h"
#include "console/program_exit.h"

namespace console {
namespace {

// Owns both descriptors. A source keeps just the number from reader(), so the Pipe is declared
// before it and outlives it.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (pipe(fds) != 0) {
      ADD_FAILURE() << "pipe";
    }
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Pipe() {
    CloseWriter();
    close(read_);
  }
  void Send(std::string_view bytes) {
    // A short write fails here too. The assertion leaves Send alone, not the test that called it.
    ASSERT_EQ(write(write_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void CloseWriter() {
    if (write_ >= 0) {
      close(write_);
    }
    // The mark makes a second call harmless: the destructor would otherwise close a number that
    // may since belong to another file.
    write_ = -1;
  }
  int reader() const { return read_; }

 private:
  int read_ = -1;
  int write_ = -1;
};

// Plain output that writes into `transcript`.
PlainOutput TranscriptOf(std::string& transcript) {
  // The lambda holds a reference, so the string must outlive the output.
  return PlainOutput([&transcript](std::string_view bytes) {
    transcript.append(bytes);
    return true;
  });
}

// Keeps the codes alone, so a function key can't be told from a character here. An interrupt would
// end the loop as the end of input does.
std::string ReadAll(FdKeySource& keys) {
  std::string codes;
  while (const std::optional<Key> key = keys.ReadKey()) {
    codes.push_back(static_cast<char>(key->code));
  }
  return codes;
}

TEST(FdKeySourceTest, EachLineEndIsOneEnter) {
  Pipe pipe;
  pipe.Send("a\r\nb\rc\nd\n\ne");
  pipe.CloseWriter();
  FdKeySource keys(pipe.reader());
  EXPECT_EQ(ReadAll(keys), "a\rb\rc\rd\r\re");
  EXPECT_FALSE(keys.Failed());
  // Once the end is seen, Fill no longer polls, so this wait returns instead of blocking.
  EXPECT_FALSE(keys.WaitForKey());
}

TEST(FdKeySourceTest, OtherBytesAreKeysAsTheyAre) {
  // No escape sequences and no UTF-8: Escape is the Escape key at once, with nothing held.
  Pipe pipe;
  FdKeySource keys(pipe.reader());
  // The writer stays open, so an Escape held back for a possible sequence would show as no key
  // pending.
  pipe.Send("\x1b");
  EXPECT_TRUE(keys.KeyPending());
  EXPECT_EQ(keys.ReadKey(), Key::Char(kEscape));
  pipe.Send("\x1b[A\xc3\xa9\x82");
  pipe.CloseWriter();
  EXPECT_EQ(ReadAll(keys), "\x1b[A\xc3\xa9\x82");
}

TEST(FdKeySourceTest, ATerminalsBytesAreDecodedAsOnTheScreen) {
  // Characters of the set, sequences of keys and reports taken whole; what is held when a pause
  // or the end of input comes is decided then.
  Pipe pipe;
  int looks = 0;
  FdKeySource keys(pipe.reader(), Charset::kUtf8, [&looks] { ++looks; });
  // C3h A9h is one character, byte 82h; ESC [A is one function key. The two reports after it give
  // no key, and the last ESC waits for more bytes until its time runs out.
  pipe.Send("a\xc3\xa9\x1b[A\x1b[I\x1b]11;rgb:0/0/0\x07\x1b");
  EXPECT_EQ(keys.ReadKey(), Key::Char('a'));
  EXPECT_EQ(keys.ReadKey(), Key::Char(0x82));
  EXPECT_EQ(keys.ReadKey(), Key::Function());
  EXPECT_EQ(keys.ReadKey(), Key::Char(kEscape)) << "after the escape time";
  pipe.Send("\x1b[1;");
  pipe.CloseWriter();
  EXPECT_EQ(keys.ReadKey(), Key::Function()) << "at the end of input";
  EXPECT_FALSE(keys.ReadKey().has_value());
  EXPECT_GT(looks, 0);
}

TEST(FdKeySourceTest, CarriageReturnAndLineFeedInSeparateReads) {
  Pipe pipe;
  FdKeySource keys(pipe.reader());
  pipe.Send("x\r");
  EXPECT_TRUE(keys.WaitForKey());
  EXPECT_EQ(keys.ReadKey()->code, 'x');
  EXPECT_EQ(keys.ReadKey()->code, kEnter);
  // The CR has already given its Enter. The folder remembers it between reads, so this LF adds
  // none and "y" comes next.
  pipe.Send("\ny");
  pipe.CloseWriter();
  EXPECT_EQ(ReadAll(keys), "y");
}

TEST(FdKeySourceTest, PendingTestDoesNotBlockOrConsume) {
  Pipe pipe;
  FdKeySource keys(pipe.reader());
  EXPECT_FALSE(keys.KeyPending());
  pipe.Send("k");
  EXPECT_TRUE(keys.KeyPending());
  EXPECT_TRUE(keys.KeyPending());
  EXPECT_EQ(keys.ReadKey()->code, 'k');
}

TEST(FdKeySourceTest, BreakByteIsAKeyAndAnInterruptIsABreak) {
  Pipe pipe;
  FdKeySource keys(pipe.reader());
  pipe.Send("ab\3cd");
  // Brings the typed bytes into the queue, so TakeBreak is asked with the Ctrl-C already there.
  EXPECT_TRUE(keys.KeyPending());
  EXPECT_FALSE(keys.TakeBreak()) << "a Ctrl-C byte waits its turn";
  EXPECT_EQ(keys.ReadKey()->code, 'a');
  EXPECT_EQ(keys.ReadKey()->code, 'b');
  EXPECT_EQ(keys.ReadKey(), Key::Char(kCtrlC));
  EXPECT_EQ(keys.ReadKey()->code, 'c');

  FdKeySource::CatchSignals();
  // The 'd' is still queued at this point and is what the break discards.
  std::raise(SIGINT);
  EXPECT_TRUE(keys.TakeBreak()) << "a signal is a break at once";
  EXPECT_FALSE(keys.KeyPending()) << "what was typed ahead is discarded";
  EXPECT_FALSE(keys.TakeBreak());
  std::raise(SIGINT);
  EXPECT_FALSE(keys.ReadKey().has_value());  // the wait ends at once
  EXPECT_TRUE(keys.TakeBreak());
  EXPECT_FALSE(keys.TakeBreak());
  std::signal(SIGINT, SIG_DFL);
}

// SIGHUP ends the input as a hang-up: the output is told once, sends what was written before it
// and nothing more. The end of a pipe is no hang-up: the output goes on.
TEST(FdKeySourceTest, AHangUpEndsTheInputAndTheOutput) {
  for (const bool hangUp : {true, false}) {
    Pipe pipe;
    pipe.Send("ab\n");
    std::string transcript;
    PlainOutput output = TranscriptOf(transcript);
    FdKeySource keys(pipe.reader());
    int hangUps = 0;
    keys.OnHangUp([&] {
      ++hangUps;
      output.MarkGone();
    });
    FdKeySource::CatchSignals();
    Console console(output, keys);
    dossupport::Text line;
    console.WriteText("P: ");
    ASSERT_TRUE(console.ReadLine(line));
    if (hangUp) {
      std::raise(SIGHUP);
    } else {
      pipe.CloseWriter();
    }
    console.WriteText("P: ");
    EXPECT_FALSE(console.ReadLine(line));
    console.WriteLine("farewell");
    EXPECT_TRUE(output.Finish());
    // HangUp runs the callback on its first call alone, however often the source looks again.
    // Without a decoder, the end of a pipe just sets ended_.
    EXPECT_EQ(hangUps, hangUp ? 1 : 0);
    EXPECT_EQ(transcript, hangUp ? "P: ab\n" : "P: ab\nP: farewell\n");
  }
  std::signal(SIGHUP, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
}

// Line input over plain standard input: each case is the bytes piped in and the transcript.
TEST(FdKeySourceTest, PlainConsoleActsOnCtrlCWhenLineInputReachesIt) {
  struct Case {
    const char* name;
    std::string input;
    std::string transcript;
  };
  const Case cases[] = {
      {"after two lines", "abc\nde\n\3xyz\n", "P: abc\nP: de\nP: ^C\n"},
      {"within a line", "ab\3c\n", "P: ab^C\n"},
      {"after the line's editing", "ab\bx\3", "P: ax^C\n"},
      {"as the first key", "\3abc\n", "P: ^C\n"},
  };
  for (const Case& c : cases) {
    Pipe pipe;
    pipe.Send(c.input);
    // With the writer closed, a missed Ctrl-C ends the loop at the end of input and fails the
    // check instead of hanging.
    pipe.CloseWriter();
    std::string transcript;
    PlainOutput output = TranscriptOf(transcript);
    FdKeySource keys(pipe.reader());
    Console console(output, keys);
    dossupport::Text line;
    int exitCode = 0;
    try {
      for (;;) {
        console.WriteText("P: ");
        if (!console.ReadLine(line)) {
          break;
        }
      }
    } catch (const ProgramEnd& end) {
      exitCode = end.exitCode;
    }
    output.Finish();
    EXPECT_EQ(exitCode, kExitBreak) << c.name;
    EXPECT_EQ(transcript, c.transcript) << c.name;
  }
}

TEST(FdKeySourceTest, PlainConsoleBreaksAtOnceOnAnInterrupt) {
  Pipe pipe;
  pipe.Send("abc\nxyz\n");
  std::string transcript;
  PlainOutput output = TranscriptOf(transcript);
  FdKeySource keys(pipe.reader());
  FdKeySource::CatchSignals();
  Console console(output, keys);
  dossupport::Text line;
  console.WriteText("P: ");
  ASSERT_TRUE(console.ReadLine(line));
  std::raise(SIGINT);  // with "xyz" typed ahead
  // The break surfaces in the write itself, before any further read, so the transcript has ^C
  // where the second prompt would stand.
  EXPECT_THROW(console.WriteText("P: "), ProgramEnd);
  std::signal(SIGINT, SIG_DFL);
  output.Finish();
  EXPECT_EQ(transcript, "P: abc\n^C\n");
  EXPECT_FALSE(keys.KeyPending()) << "the keys typed ahead are discarded";
}

}  // namespace
}  // namespace console
