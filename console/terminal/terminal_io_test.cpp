#include "console/terminal/terminal_io.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "console/console.h"
#include "console/program_exit.h"
#include "console/testing/vterm_screen.h"

namespace console {
namespace {

// A terminal that plays a script of reads and shows what is written on an emulated screen.
class FakePort : public TerminalPort {
 public:
  struct Step {
    Step(ReadResult r, std::string b, TerminalEvents e = {}, TerminalSize s = {})
        : result(r), bytes(std::move(b)), events(e), size(s) {}
    ReadResult result;
    std::string bytes;
    TerminalEvents events;  // signals that arrive just before this read
    int afterMs = 0;        // how long after the read begins its bytes come
    int agoMs = 0;          // how long before the read they arrived (kept while a wait went on)
    TerminalSize size;      // not 0x0: the window takes this size just before this read
  };

  explicit FakePort(std::vector<Step> script) : script_(script.begin(), script.end()) {}

  bool Write(std::string_view bytes) override {
    if (failWrites) {
      return false;
    }
    written += bytes;
    terminal.Feed(bytes);
    return true;
  }
  ReadResult Read(std::string& bytes, int timeoutMs, std::int64_t& arrivedMs) override {
    timeouts.push_back(timeoutMs);
    if (script_.empty()) {
      if (timeoutMs == 0) {
        return ReadResult::kTimeout;
      }
      ADD_FAILURE() << "a blocking read with nothing left in the script";
      return ReadResult::kEnd;
    }
    Step& step = script_.front();
    if (step.afterMs > 0) {
      if (timeoutMs >= 0 && timeoutMs < step.afterMs) {
        step.afterMs -= timeoutMs;
        now_ += timeoutMs;
        return ReadResult::kTimeout;
      }
      now_ += std::exchange(step.afterMs, 0);
    }
    if (step.size.columns != 0) {
      size = std::exchange(step.size, {});
      terminal.Resize(size.columns, size.rows);
    }
    if (step.events.resized || step.events.interrupted || step.events.terminateSignal != 0) {
      events_ = std::exchange(step.events, {});
      return ReadResult::kInterrupted;
    }
    const Step taken = step;
    script_.pop_front();
    if (taken.result == ReadResult::kTimeout) {
      if (timeoutMs < 0) {
        ADD_FAILURE() << "a read without limit timed out";
      }
      now_ += timeoutMs;
    }
    bytes += taken.bytes;
    arrivedMs = now_ - taken.agoMs;
    return taken.result;
  }
  TerminalSize Size() override { return size; }
  TerminalEvents TakeEvents() override { return std::exchange(events_, {}); }
  void Suspend() override {
    ++suspends;
    events_.resumed = true;
  }
  std::int64_t NowMs() override { return now_; }
  std::string FailureText() const override { return "fake failure"; }
  void Advance(std::int64_t ms) { now_ += ms; }

  TerminalSize size{80, 25};
  bool failWrites = false;
  int suspends = 0;
  std::string written;
  std::vector<int> timeouts;
  VtermScreen terminal{80, 25};

 private:
  std::deque<Step> script_;
  TerminalEvents events_;
  std::int64_t now_ = 1000;
};

using Step = FakePort::Step;

// Reads until no key comes and joins the codes, a function key shown as '#'. Characters come in
// the program's own set: a typed UTF-8 \xc3\xa9 appears as \x82.
std::string Codes(TerminalKeys& keys) {
  std::string codes;
  while (const std::optional<Key> key = keys.ReadKey()) {
    codes += key->kind == KeyKind::kFunction ? '#' : static_cast<char>(key->code);
  }
  return codes;
}

TEST(TerminalKeysTest, WaitsWithoutSpinningAndSettlesALoneEscape) {
  FakePort port({{ReadResult::kBytes, "a\x1b"},
                 {ReadResult::kTimeout, ""},
                 {ReadResult::kBytes, "\x1b[A\xc3\xa9\r\n"},
                 {ReadResult::kEnd, ""}});
  TerminalOutput output(port, Charset::kUtf8);
  TerminalKeys keys(port, Charset::kUtf8, output, 50);
  // The first escape has nothing after it within 50 ms and becomes a key. The second comes with [A
  // in the same read and makes one function key, and \r\n makes a single Enter.
  EXPECT_EQ(Codes(keys), "a\x1b#\x82\r");
  EXPECT_FALSE(keys.Failed());
  // Blocking reads only: without limit when nothing is held, the escape time when it is.
  EXPECT_EQ(port.timeouts, (std::vector<int>{-1, 50, -1, -1}));
}

// Input the port kept while the program waited for something else is read late, each arrival
// with its time: an Escape and, more than the escape time later, a symbol are two keys and the
// symbol; an Escape and a letter that came at once are one Alt key.
TEST(TerminalKeysTest, KeysReadLateKeepTheTimesTheyArrived) {
  struct Case {
    int gapMs;  // between the Escape's arrival and the letters'
    const char* keys;
  };
  for (const Case& c : {Case{600,
                             "\x1b"
                             "abc\r"},
                        Case{100, "#bc\r"}}) {
    Step escape(ReadResult::kBytes, "\x1b");
    escape.agoMs = 5000;
    Step letters(ReadResult::kBytes, "abc\r");
    letters.agoMs = 5000 - c.gapMs;
    FakePort port({escape, letters, {ReadResult::kEnd, ""}});
    TerminalOutput output(port, Charset::kUtf8);
    TerminalKeys keys(port, Charset::kUtf8, output);
    EXPECT_EQ(Codes(keys), c.keys) << c.gapMs;
  }
}

// What the port holds while a write waits is looked at for the break in any form, as the decoder
// will read it, without changing the keys it will give.
TEST(TerminalKeysTest, ABreakAheadIsSeenInEveryForm) {
  FakePort port({{ReadResult::kBytes, "a\x1b"}, {ReadResult::kEnd, ""}});
  TerminalOutput output(port, Charset::kUtf8);
  TerminalKeys keys(port, Charset::kUtf8, output);
  ASSERT_TRUE(keys.KeyPending());
  EXPECT_FALSE(keys.BreakAhead("[99;5", 1000, true)) << "the Escape held begins it";
  EXPECT_TRUE(keys.BreakAhead("u", 1000, false));
  EXPECT_FALSE(keys.BreakAhead("x", 1000, true)) << "an Alt key with the Escape held";
  EXPECT_TRUE(keys.BreakAhead("\x1b[27;5;99~", 2000, true));
  EXPECT_EQ(Codes(keys), "a\x1b");
}

TEST(TerminalKeysTest, WaitsLongerForTheRestOfACharacter) {
  // The rest of a character comes after more than the escape pause: the character is whole.
  Step late(ReadResult::kBytes,
            "\xa9"
            "b");
  late.afterMs = 200;
  FakePort port({{ReadResult::kBytes, "a\xc3"}, late, {ReadResult::kEnd, ""}});
  TerminalOutput output(port, Charset::kUtf8);
  TerminalKeys keys(port, Charset::kUtf8, output);
  EXPECT_EQ(Codes(keys),
            "a\x82"
            "b");
  EXPECT_EQ(port.timeouts, (std::vector<int>{-1, kCharacterTimeoutMs, -1}));

  // Nothing more within that time: the byte is dropped, and what comes later is a key.
  Step never(ReadResult::kBytes,
             "\xa9"
             "c");
  // The wait for the rest ends with 500 ms still to go, and the next read, without limit, takes
  // them. The \xa9 then has no first byte and makes no key.
  never.afterMs = kCharacterTimeoutMs + 500;
  FakePort dropped({{ReadResult::kBytes, "\xc3"}, never, {ReadResult::kEnd, ""}});
  TerminalOutput output2(dropped, Charset::kUtf8);
  TerminalKeys keys2(dropped, Charset::kUtf8, output2);
  EXPECT_EQ(Codes(keys2), "c");
}

TEST(TerminalKeysTest, PendingTestNeitherBlocksNorConsumes) {
  FakePort port({{ReadResult::kTimeout, ""}, {ReadResult::kBytes, "k"}, {ReadResult::kEnd, ""}});
  TerminalOutput output(port, Charset::kUtf8);
  TerminalKeys keys(port, Charset::kUtf8, output);
  EXPECT_FALSE(keys.KeyPending());
  EXPECT_TRUE(keys.KeyPending());
  EXPECT_TRUE(keys.KeyPending());
  EXPECT_TRUE(keys.WaitForKey());
  EXPECT_EQ(Codes(keys), "k");
  // Two looks, then the wait that finds the end. The third KeyPending and WaitForKey are answered
  // by the k already queued, without a read.
  EXPECT_EQ(port.timeouts, (std::vector<int>{0, 0, -1}));
}

TEST(TerminalKeysTest, BreakByteOrInterruptSignal) {
  FakePort typed({{ReadResult::kBytes,
                   "ab\x03"
                   "cd"}});
  TerminalOutput output(typed, Charset::kUtf8);
  TerminalKeys keys(typed, Charset::kUtf8, output);
  EXPECT_TRUE(keys.TakeBreak());
  EXPECT_FALSE(keys.KeyPending()) << "keys typed with the break are discarded";

  TerminalEvents interrupt;
  interrupt.interrupted = true;
  FakePort signalled({{ReadResult::kBytes, "x", interrupt}});
  TerminalOutput output2(signalled, Charset::kUtf8);
  TerminalKeys keys2(signalled, Charset::kUtf8, output2);
  EXPECT_FALSE(keys2.WaitForKey());
  EXPECT_TRUE(keys2.TakeBreak());
  EXPECT_FALSE(keys2.TakeBreak());
}

TEST(TerminalKeysTest, BreakLooksDuringOutputAreSpacedOut) {
  FakePort port({{ReadResult::kTimeout, ""}, {ReadResult::kBytes, "\x03"}});
  TerminalOutput output(port, Charset::kUtf8);
  TerminalKeys keys(port, Charset::kUtf8, output);
  EXPECT_FALSE(keys.TakeBreak());
  // The fake clock stands still here, so all fifty calls fall within one interval.
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(keys.TakeBreak());
  }
  EXPECT_EQ(port.timeouts.size(), 1u) << "a burst of writes reads the terminal once";
  port.Advance(kBreakLookIntervalMs);
  EXPECT_TRUE(keys.TakeBreak()) << "the break typed meanwhile is seen at the next look";
}

TEST(TerminalKeysTest, TerminationSignalEndsTheProgram) {
  TerminalEvents term;
  term.terminateSignal = 15;
  FakePort port({{ReadResult::kBytes, "x", term}});
  TerminalOutput output(port, Charset::kUtf8);
  TerminalKeys keys(port, Charset::kUtf8, output);
  try {
    keys.WaitForKey();
    ADD_FAILURE() << "WaitForKey returned";
  } catch (const ProgramEnd& end) {
    // Thrown out of the wait, so a program blocked on a key unwinds; the signal stays in
    // terminatedBy() for RunTerminalConsole to raise again.
    EXPECT_EQ(end.exitCode, 128 + 15);
  }
  EXPECT_EQ(keys.terminatedBy(), 15);
}

TEST(TerminalKeysTest, KeysTypedWhileTheScreenCannotBeShownAreDropped) {
  // The kTimeout step has to be met by a read that does not wait, since a blocking one would fail
  // the test there.
  FakePort port({{ReadResult::kBytes, "ab"},
                 {ReadResult::kTimeout, ""},
                 {ReadResult::kBytes, "cd"},
                 {ReadResult::kEnd, ""}});
  port.size = {60, 20};
  TerminalOutput output(port, Charset::kUtf8);
  TerminalKeys keys(port, Charset::kUtf8, output);
  EXPECT_FALSE(keys.KeyPending()) << "typed in a 60x20 window";
  // Changed without a resize signal: the keys are judged by the size the port gives when they
  // arrive.
  port.size = {0, 0};  // not known: counts as fitting
  EXPECT_EQ(Codes(keys), "cd");

  // The break key still ends the program at once.
  FakePort small({{ReadResult::kBytes, "x\x03"}});
  small.size = {79, 25};
  TerminalOutput output2(small, Charset::kUtf8);
  TerminalKeys keys2(small, Charset::kUtf8, output2);
  EXPECT_TRUE(keys2.TakeBreak());
}

TEST(TerminalKeysTest, CtrlZSuspendsAndTheWholeScreenIsPaintedAfter) {
  FakePort port({{ReadResult::kBytes,
                  "a\x1a"
                  "b"},
                 {ReadResult::kEnd, ""}});
  TerminalOutput output(port, Charset::kUtf8);
  TerminalKeys keys(port, Charset::kUtf8, output);
  output.Write("shown");
  ASSERT_TRUE(output.Flush());
  // Without this, the text of the first paint would satisfy the search below.
  port.written.clear();
  EXPECT_EQ(Codes(keys), "ab") << "Ctrl-Z is no key of the program";
  EXPECT_EQ(port.suspends, 1);
  EXPECT_TRUE(port.written.find("shown") != std::string::npos) << "painted again: " << port.written;
}

TEST(TerminalKeysTest, EndAndFailureOfInput) {
  FakePort ended({{ReadResult::kBytes, "z"}, {ReadResult::kEnd, ""}});
  TerminalOutput output(ended, Charset::kUtf8);
  TerminalKeys keys(ended, Charset::kUtf8, output);
  Console console(output, keys);
  dossupport::Text line;
  // The end of input also ends a line that has begun: z is returned first, and only the next call
  // reports the end, which is no failure.
  EXPECT_TRUE(console.ReadLine(line));
  EXPECT_EQ(line.str(), "z");
  EXPECT_FALSE(console.ReadLine(line));
  EXPECT_FALSE(keys.Failed());
  // The terminal is gone: the program may go on writing, nothing is sent.
  const std::string before = ended.written;
  console.ClearScreen();
  console.WriteLine("farewell");
  EXPECT_TRUE(output.Flush());
  EXPECT_EQ(ended.written, before);

  FakePort failing({{ReadResult::kFailed, ""}});
  TerminalOutput output2(failing, Charset::kUtf8);
  TerminalKeys keys2(failing, Charset::kUtf8, output2);
  EXPECT_FALSE(keys2.WaitForKey());
  EXPECT_TRUE(keys2.Failed());
  EXPECT_EQ(keys2.FailureText(), "fake failure");
}

// While the program waits for another process, the keys are decoded as they arrive: the
// suspend key suspends at once, and a break, in whatever form the terminal sends it (here the
// kitty keyboard protocol's), ends the wait.
TEST(ScreenWaitsTest, KeysAreTakenAsTheyArrive) {
  struct NoSignals : dossupport::Interruption {
    void Watch(std::vector<pollfd>&, bool) override {}
    std::optional<dossupport::WaitClock::time_point> Limit(bool) override { return std::nullopt; }
  } signals;
  FakePort port({{ReadResult::kBytes, "a\x1a"},
                 {ReadResult::kTimeout, ""},
                 {ReadResult::kBytes, "\x1b[99;5u"}});
  TerminalOutput output(port, Charset::kUtf8);
  TerminalKeys keys(port, Charset::kUtf8, output);
  ScreenWaits waits(signals, keys);
  EXPECT_FALSE(waits.Limit(false).has_value()) << "no keys read while a child has the terminal";
  EXPECT_EQ(port.timeouts.size(), 0u);
  EXPECT_FALSE(waits.Limit(true).has_value());
  EXPECT_EQ(port.suspends, 1) << "the suspend key acts during the wait";
  EXPECT_TRUE(waits.Limit(true).has_value()) << "the break ends the wait";
  EXPECT_TRUE(keys.TakeBreak());
}

TEST(TerminalOutputTest, ResizeRepaintsWhileWaiting) {
  TerminalEvents resize;
  resize.resized = true;
  // Each step answers two reads, the interrupted one and then its byte. The x is thus read at
  // 40x10, and the window has grown to 80x25 before the Enter arrives.
  FakePort port({{ReadResult::kBytes, "x", resize},
                 {ReadResult::kBytes, "\r", resize, {80, 25}},
                 {ReadResult::kEnd, ""}});
  port.size = {40, 10};
  port.terminal.Resize(40, 10);
  TerminalOutput output(port, Charset::kUtf8);
  TerminalKeys keys(port, Charset::kUtf8, output);
  output.Write("> a");
  EXPECT_TRUE(keys.WaitForKey());
  EXPECT_NE(port.written.find("80x25 needed"), std::string::npos)
      << "the size message while the window was small";
  EXPECT_EQ(keys.ReadKey(), Key::Char(kEnter)) << "the x typed in the small window is dropped";
  EXPECT_FALSE(keys.WaitForKey());
  // The 25 rows each end in a newline, one after the text and 24 for blank rows, so nothing of the
  // size message is left.
  EXPECT_EQ(port.terminal.Text(), "> a\n" + std::string(24, '\n'));
  EXPECT_EQ(port.terminal.CursorColumn(), 4);
}

TEST(TerminalOutputTest, FailedWriteRepaintsEverythingNextTime) {
  FakePort port({});
  TerminalOutput output(port, Charset::kUtf8);
  output.Write("first");
  ASSERT_TRUE(output.Flush());
  output.Write(" second");
  port.failWrites = true;
  EXPECT_FALSE(output.Flush());
  port.failWrites = false;
  port.written.clear();
  ASSERT_TRUE(output.Flush());
  // Write tells only that it failed, not how much the terminal took, so the next paint resets the
  // attributes, clears and draws all the text instead of sending just the change.
  EXPECT_TRUE(port.written.starts_with("\x1b[0m\x1b[H\x1b[2J")) << port.written;
  EXPECT_EQ(port.terminal.Row(1), "first second");
}

TEST(TerminalOutputTest, FinishLeavesTheCursorBelowTheLastLine) {
  FakePort port({});
  TerminalOutput output(port, Charset::kUtf8);
  output.Write("bye");
  // Puts the model's cursor at row 2, column 1, so Finish has no line end to add.
  output.WriteLineEnd();
  output.Finish();
  EXPECT_EQ(port.terminal.Row(1), "bye");
  EXPECT_EQ(port.terminal.CursorRow(), 2);
  EXPECT_EQ(port.terminal.CursorColumn(), 1);

  // A window too small for the screen is left with its lines, wrapped, in place of the size
  // message.
  FakePort small({});
  small.size = {60, 20};
  small.terminal.Resize(60, 20);
  TerminalOutput output2(small, Charset::kUtf8);
  // Seventy characters in a window 60 wide take two rows, 60 and 10, which puts the next line on
  // row 3 and the cursor, after the line end Finish adds, on row 4.
  output2.Write(std::string(70, 'x'));
  output2.WriteLineEnd();
  output2.Write("caf\x82 bye");
  output2.Flush();
  EXPECT_NE(small.terminal.Text().find("80x25"), std::string::npos);
  output2.Finish();
  EXPECT_EQ(small.terminal.Row(1), std::string(60, 'x'));
  EXPECT_EQ(small.terminal.Row(2), std::string(10, 'x'));
  EXPECT_EQ(small.terminal.Row(3), "caf\xc3\xa9 bye");
  EXPECT_EQ(small.terminal.CursorRow(), 4) << "a line of its own for what follows";
  EXPECT_EQ(small.terminal.CursorColumn(), 1);
}

}  // namespace
}  // namespace console
