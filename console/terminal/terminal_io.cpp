#include "console/terminal/terminal_io.h"

#include <algorithm>

#include "console/program_exit.h"

namespace console {

bool TerminalOutput::Flush() {
  if (gone_) {
    return true;
  }
  const std::string bytes = Paint(shown_, screen(), port_.Size(), charset_, terminal_);
  if (bytes.empty() || port_.Write(bytes)) {
    return true;
  }
  // Part of it may have arrived: what the terminal shows is no longer known.
  Invalidate();
  return false;
}

void TerminalOutput::Finish() {
  // Where the terminal's cursor is left; 0 when not known.
  int column = 0;
  if (!gone_) {
    const TerminalSize size = port_.Size();
    if (!ScreenFits(size)) {
      // The program ends in a window too small for its screen: what it last showed stays as
      // lines that the window wraps, where the line asking for a larger window would be left.
      if (port_.Write(ScreenAsLines(screen(), size, charset_, terminal_))) {
        column = screen().cursorColumn;
      }
      Invalidate();
    } else if (Flush()) {
      column = shown_.screen.cursorColumn;
    }
  } else if (shown_.kind == ShownPicture::Kind::kScreen) {
    column = shown_.screen.cursorColumn;  // as last painted before the terminal went
  }
  // What is written next (the shell's prompt) starts a line of its own, also when the program
  // ends where a line was being typed: on a signal, or hung up with the window still open. A
  // terminal that has gone takes nothing, and the port does not wait for it once ending.
  if (column != 1) {
    port_.Write("\r\n");
  }
}

void TerminalKeys::SettleDecoder() {
  decoder_.Settle(decoded_);
  QueueDecoded();
}

void TerminalKeys::QueueDecoded() {
  if (decoded_.empty()) {
    return;
  }
  // While the window is too small for the screen the person cannot see what a key would act
  // on: keys are dropped, all but the break, which ends the program whatever is shown.
  const bool seen = ScreenFits(port_.Size());
  const std::optional<std::uint8_t> suspendKey = port_.SuspendKey();
  for (const Key& key : decoded_) {
    if (suspendKey && key == Key::Char(*suspendKey)) {
      // The suspend key, which raw mode delivers as a byte: no key of the program.
      port_.Suspend();
    } else if (seen || key == Key::Char(kCtrlC)) {
      Queue(key);
    }
    if (key == Key::Char(kCtrlC)) {
      port_.BreakTyped();
    }
  }
  decoded_.clear();
}

void TerminalKeys::HandleEvents() {
  const TerminalEvents events = port_.TakeEvents();
  if (events.terminateSignal != 0) {
    terminatedBy_ = events.terminateSignal;
    throw ProgramEnd{128 + events.terminateSignal, {}};
  }
  if (events.interrupted) {
    Interrupt();
  }
  if (events.hungUp && !ended_) {
    // The terminal hung up: its input has ended, and nothing more can be shown on it, so the
    // program leaves by its quit path (closing its file) with its writes dropped.
    ended_ = true;
    SettleDecoder();
    output_.MarkGone();
  }
  if (events.resized || events.resumed) {
    // The shell has had the terminal, or the window has changed its size, perhaps more than once
    // since the last look (while the program waited for another process): what the terminal
    // shows is not known, and the whole screen is drawn again.
    output_.Invalidate();
    output_.Flush();  // a failure shows at the program's next write
  }
}

ReadResult TerminalKeys::ReadOnce(int timeoutMs) {
  std::string bytes;
  std::int64_t arrivedMs = 0;
  const ReadResult result = port_.Read(bytes, timeoutMs, arrivedMs);
  switch (result) {
    case ReadResult::kBytes:
      decoder_.Feed(bytes, arrivedMs, decoded_);
      QueueDecoded();
      break;
    case ReadResult::kTimeout:
      // Nothing more came in time: what the decoder holds is decided once it is due.
      if (decoder_.SettleWhenDue(port_.NowMs(), decoded_)) {
        QueueDecoded();
      }
      break;
    case ReadResult::kInterrupted:
      break;
    case ReadResult::kEnd:
      ended_ = true;
      SettleDecoder();
      output_.MarkGone();
      break;
    case ReadResult::kFailed:
      failed_ = true;
      failureText_ = port_.FailureText();
      break;
  }
  return result;
}

bool TerminalKeys::Fill(bool block) {
  for (;;) {
    HandleEvents();
    if (Interrupted() || ended_ || failed_) {
      return KeyQueued();
    }
    // Read before what is held is decided: input that arrived earlier, kept by the port while it
    // waited for something else, may still complete it.
    const ReadResult result = ReadOnce(decoder_.ReadTimeoutMs(port_.NowMs(), block ? -1 : 0));
    if (KeyQueued()) {
      return true;
    }
    if (result == ReadResult::kTimeout && !block) {
      return false;
    }
  }
}

bool TerminalKeys::BreakAhead(std::string_view bytes, std::int64_t arrivedMs, bool first) {
  // Nothing the port holds has reached the decoder yet: the first of it follows what has.
  if (first || !ahead_) {
    ahead_ = decoder_;
  }
  std::deque<Key> keys;
  ahead_->Feed(bytes, arrivedMs, keys);
  return std::find(keys.begin(), keys.end(), Key::Char(kCtrlC)) != keys.end();
}

void TerminalKeys::TakeTypedInput() {
  while (!ended_ && !failed_ && ReadOnce(0) == ReadResult::kBytes) {
  }
}

void TerminalKeys::LookForBreak() {
  // Keys typed while the program is busy are read now, so that a break among them is seen;
  // within a burst of output no more often than every few milliseconds. Signals (a break sent
  // from outside among them) are looked at every time: that costs no system call.
  const std::int64_t now = port_.NowMs();
  if (!lastBreakLook_ || now - *lastBreakLook_ >= kBreakLookIntervalMs) {
    lastBreakLook_ = now;
    Fill(false);
  } else {
    HandleEvents();
  }
}

}  // namespace console

namespace console {

std::optional<dossupport::WaitClock::time_point> ScreenWaits::Limit(bool keys) {
  const std::optional<dossupport::WaitClock::time_point> limit = port_.Limit(keys);
  if (keys) {
    keys_.TakeTypedInput();
    if (keys_.BreakPending()) {
      return dossupport::WaitClock::now();
    }
  }
  return limit;
}

}  // namespace console
