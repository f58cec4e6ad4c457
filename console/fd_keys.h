// Keys read as plain bytes from a file descriptor (standard input that is not a terminal):
// CR, LF and CR LF are each one Enter, every other byte is the key of that code, Ctrl-C
// included. Waiting blocks in poll(). An interrupt signal (SIGINT) counts as the break key.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "console/key_source.h"

namespace console {

class FdKeySource : public KeySource {
 public:
  explicit FdKeySource(int fd) : fd_(fd) {}

  bool KeyPending() override;
  bool WaitForKey() override;
  std::optional<Key> ReadKey() override;
  bool TakeBreak() override;
  bool Failed() const override { return failed_; }
  std::string FailureText() const override { return failureText_; }

  // Makes SIGINT set the break flag that TakeBreak() reports, instead of ending the process.
  static void CatchInterrupts();

 private:
  // Reads what the descriptor has, waiting for it when `block`; false at end or failure.
  bool Fill(bool block);
  void Take(const char* bytes, std::size_t count);

  int fd_;
  std::deque<Key> pending_;
  bool ended_ = false;
  bool failed_ = false;
  bool lastWasCr_ = false;
  std::string failureText_;
};

}  // namespace console
