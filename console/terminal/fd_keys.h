// Keys read as plain bytes from a file descriptor (standard input that is not a terminal):
// CR, LF and CR LF are each one Enter (folded as on a terminal), every other byte is the key of
// that code, Escape and Ctrl-C included: no UTF-8, no escape sequences. On a terminal that the
// plain dialogue runs on, the bytes are decoded as on the screen instead. Waiting blocks in
// poll(). A Ctrl-C byte is a key like the others, which line input acts on when it reaches it,
// so that the keys before it are worked through as typed; an interrupt signal (SIGINT) is the
// break key at once.
//
// A hang-up (SIGHUP, or the end of a terminal's input) ends the input as the end of a pipe's
// does, and the source says so to the output (OnHangUp), which then writes nothing more.
//
// As the program's interruption, the source ends a wait for another process at an interrupt
// signal, and within dossupport::kWindingUpLimit of a hang-up; with WatchKeysWhileWaiting (a
// terminal in front of it) it also reads the keys meanwhile, queued as typed, and a Ctrl-C among
// them ends the wait too.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console/key_source.h"
#include "console/terminal/key_decoder.h"
#include "console/terminal/line_ends.h"
#include "dossupport/interruption.h"

namespace console {

class FdKeySource : public KeySource, public dossupport::Interruption {
 public:
  explicit FdKeySource(int fd) : KeySource(TypedBreak::kInTurn), fd_(fd) {}
  void WatchKeysWhileWaiting() { keysWhileWaiting_ = true; }

  void Watch(std::vector<pollfd>& fds, bool keys) override;
  std::optional<dossupport::WaitClock::time_point> Limit(bool keys) override;

  // The keys of a terminal that the plain dialogue runs on: its bytes are decoded as on the
  // screen (TimedKeyDecoder), characters of `charset` and escape sequences taken whole.
  // `lookAtSignals` runs before each wait and whenever a signal has interrupted one.
  FdKeySource(int fd, Charset charset, std::function<void()> lookAtSignals)
      : KeySource(TypedBreak::kInTurn),
        fd_(fd),
        decoder_(std::in_place, charset),
        lookAtSignals_(std::move(lookAtSignals)) {}

  // On a terminal: the escape sequences its description declares for its keys, each taken whole.
  void DeclareKeys(const std::vector<std::string>& keys) {
    if (decoder_) {
      decoder_->DeclareKeys(keys);
    }
  }

  bool Failed() const override { return failed_; }
  std::string FailureText() const override { return failureText_; }

  // Runs once when the input has hung up.
  void OnHangUp(std::function<void()> hungUp) { hungUp_ = std::move(hungUp); }

  // Makes SIGINT set the break flag that TakeBreak() reports, and SIGHUP end the input, instead
  // of ending the process. A signal ignored when the program started (nohup) stays ignored.
  static void CatchSignals();

 private:
  bool Fill(bool block) override;
  void LookForBreak() override;
  // Takes an interrupt signal that came since the last look; true when there was one.
  bool TakeInterrupt();
  // Queues the keys of `bytes`; true when the break key is among them.
  bool Take(const char* bytes, std::size_t count);
  void QueueAll(const std::deque<Key>& keys);
  // Queues what the decoder holds, decided now: input has ended.
  void Settle();
  // The input has ended by a hang-up: the end of a terminal's input, or SIGHUP.
  void HangUp();
  // Read found the end of the input (or EIO).
  void EndInput();
  // Takes a SIGHUP that came since the last look; true when the input has hung up.
  bool TakeHangUp();

  int fd_;
  std::optional<TimedKeyDecoder> decoder_;
  std::function<void()> lookAtSignals_;
  bool keysWhileWaiting_ = false;
  bool breakSeen_ = false;  // a break came while another process was waited for
  std::function<void()> hungUp_;
  bool ended_ = false;
  bool hangUpSeen_ = false;
  std::optional<dossupport::WaitClock::time_point> windingUpUntil_;
  bool failed_ = false;
  LineEndFolder lineEnds_;
  std::string failureText_;
};

}  // namespace console
