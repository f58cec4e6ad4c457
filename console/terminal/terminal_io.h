// The console's output and keys on a terminal. TerminalOutput draws on a screen model and
// paints it onto the terminal whenever the program is about to wait; TerminalKeys decodes what
// the terminal sends, waits in the port (never spinning), and tells the output to repaint when
// the window changes size. Once the terminal is gone, nothing more is written to it and input
// has ended.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console/output.h"
#include "console/terminal/key_decoder.h"
#include "console/terminal/painter.h"
#include "console/terminal/terminal_port.h"
#include "dossupport/interruption.h"

namespace console {

class TerminalOutput : public ModelOutput {
 public:
  // `terminal` describes the terminal and must outlive the output.
  TerminalOutput(TerminalPort& port, Charset charset,
                 const TerminalCapabilities& terminal = AnsiTerminal())
      : port_(port), charset_(std::move(charset)), terminal_(terminal) {}

  // Paints what changed since the last paint.
  bool Flush() override;
  std::string FailureText() const override { return port_.FailureText(); }

  // The terminal's contents are not known (another program wrote on it): the next paint
  // clears it and draws the whole screen.
  void Invalidate() { shown_.kind = ShownPicture::Kind::kUnknown; }
  // The terminal has gone away: writes succeed without sending anything.
  void MarkGone() { gone_ = true; }
  // The last paint before the program ends: the screen as drawn, the terminal cursor where
  // the model's cursor is, so that what follows comes below the last line written; when the
  // window is too small, the screen's lines as text (ScreenAsLines). A cursor left within a
  // line (or on a terminal that has gone, as last painted) gets a line end. Best effort.
  void Finish();

 private:
  TerminalPort& port_;
  Charset charset_;
  const TerminalCapabilities& terminal_;
  ShownPicture shown_;
  bool gone_ = false;
};

// Within a burst of screen operations the terminal is looked at for a typed break key at most
// this often: each look is a system call, and a screen takes dozens of operations.
inline constexpr int kBreakLookIntervalMs = 5;

class TerminalKeys : public KeySource {
 public:
  TerminalKeys(TerminalPort& port, Charset charset, TerminalOutput& output,
               int escapeTimeoutMs = kEscapeTimeoutMs)
      : port_(port), decoder_(std::move(charset), escapeTimeoutMs), output_(output) {}

  bool Failed() const override { return failed_; }
  std::string FailureText() const override { return failureText_; }

  // The escape sequences the terminal's description declares for its keys, each taken whole.
  void DeclareKeys(const std::vector<std::string>& keys) { decoder_.DeclareKeys(keys); }

  // Whether `bytes`, which arrived at `arrivedMs` and which the port holds for a later read
  // (after the input it held before them, unless they are the `first`), bring the break key: the
  // decoder as it is, fed what the port holds, without touching what the keys will be.
  bool BreakAhead(std::string_view bytes, std::int64_t arrivedMs, bool first);

  // The signal that ended the program (by a ProgramEnd with exit code 128 + signal), or 0.
  int terminatedBy() const { return terminatedBy_; }

  // Decodes what the terminal has sent while the program waits for another process, without
  // waiting: the keys keep the times they arrived, are queued as typed, and the suspend key
  // suspends the program at once, as at a key wait. Signals are left for the next key wait.
  void TakeTypedInput();

 private:
  // Reads what the terminal has, waiting for a key when `block`; true when a key is pending.
  bool Fill(bool block) override;
  // One read of the port, waiting up to `timeoutMs`: its keys decoded and queued, what the
  // decoder holds decided once due, the end or failure of the input noted.
  ReadResult ReadOnce(int timeoutMs);
  void LookForBreak() override;
  void HandleEvents();
  // Queues the keys the decoder has made.
  void QueueDecoded();
  // Decides what the decoder holds (no further byte came in time, or input ended) and queues it.
  void SettleDecoder();

  TerminalPort& port_;
  TimedKeyDecoder decoder_;
  std::optional<TimedKeyDecoder> ahead_;  // the decoder fed what the port holds (BreakAhead)
  TerminalOutput& output_;
  std::deque<Key> decoded_;                    // keys made by the decoder, not yet queued
  std::optional<std::int64_t> lastBreakLook_;  // when TakeBreak last read the terminal
  bool ended_ = false;
  bool failed_ = false;
  int terminatedBy_ = 0;
  std::string failureText_;
};

}  // namespace console

namespace console {

// What a wait for another process (the record manager's answer) watches on the screen: the
// port's signals and the terminal's keys, which are decoded as they arrive
// (TerminalKeys::TakeTypedInput), so that a break among them ends the wait at once, in whatever
// form the terminal sent it, and the suspend key suspends the program meanwhile.
class ScreenWaits : public dossupport::Interruption {
 public:
  ScreenWaits(dossupport::Interruption& port, TerminalKeys& keys) : port_(port), keys_(keys) {}

  void Watch(std::vector<pollfd>& fds, bool keys) override { port_.Watch(fds, keys); }
  std::optional<dossupport::WaitClock::time_point> Limit(bool keys) override;

 private:
  dossupport::Interruption& port_;
  TerminalKeys& keys_;
};

}  // namespace console
