/*
 * Exercises WaitFor with real pipes: one stands for what the caller waits for, another, inside a
 * fake interruption, for what ends the program. Each round of WaitFor asks the fake for its limit,
 * then has it add its descriptor to the poll. The tests steer the outcome by writing a byte to
 * either pipe or by setting the limit directly.
 */
#include "dossupport/interruption.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

namespace dossupport {
namespace {

using namespace std::chrono_literals;

// An interruption whose limit and descriptor the test sets: the descriptor is a pipe the test
// writes to, drained by each look, as a signal's wake-up is.
class FakeInterruption : public Interruption {
 public:
  FakeInterruption() { EXPECT_EQ(::pipe(fds_), 0); }
  ~FakeInterruption() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void Watch(std::vector<pollfd>& fds, bool keys) override {
    fds.push_back({fds_[0], POLLIN, 0});
    lastKeys_ = keys;
  }
  std::optional<WaitClock::time_point> Limit(bool) override {
    // The zero timeout keeps the look from blocking, and the read is made only when a byte is
    // there. A byte left in the pipe would make every later poll return at once.
    pollfd pending{fds_[0], POLLIN, 0};
    if (::poll(&pending, 1, 0) == 1) {
      char byte = 0;
      EXPECT_EQ(::read(fds_[0], &byte, 1), 1);
      ++looks_;
      limit_ = WaitClock::now();  // what came ends the program
    }
    return limit_;
  }
  void EndIn(std::chrono::milliseconds after) { limit_ = WaitClock::now() + after; }
  void Signal() { EXPECT_EQ(::write(fds_[1], "x", 1), 1); }
  int looks() const { return looks_; }
  bool lastKeys() const { return lastKeys_; }

 private:
  int fds_[2] = {-1, -1};
  std::optional<WaitClock::time_point> limit_;
  int looks_ = 0;
  bool lastKeys_ = false;
};

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

TEST(WaitForTest, ReadyTimedOutOrEnding) {
  FakeInterruption interruption;
  // Declared after the fake, so it is destroyed first and the current pointer never outlives its
  // target.
  const ScopedInterruption current(interruption);
  Pipe own;
  pollfd entry{own.fds[0], POLLIN, 0};
  const auto soon = [] { return WaitClock::now() + 30ms; };

  // Nothing comes: the deadline.
  EXPECT_EQ(WaitFor(std::span(&entry, 1), soon(), true), WaitResult::kTimedOut);
  EXPECT_TRUE(interruption.lastKeys());
  // What is waited for comes.
  ASSERT_EQ(::write(own.fds[1], "y", 1), 1);
  EXPECT_EQ(WaitFor(std::span(&entry, 1), soon(), false), WaitResult::kReady);
  EXPECT_NE(entry.revents & POLLIN, 0);
  EXPECT_FALSE(interruption.lastKeys());
  char byte = 0;
  // Empties the pipe again; otherwise the next wait would report kReady instead of kEnding.
  ASSERT_EQ(::read(own.fds[0], &byte, 1), 1);
  // A limit before the deadline ends the wait by it; one after leaves the deadline.
  interruption.EndIn(10ms);
  const auto started = WaitClock::now();
  EXPECT_EQ(WaitFor(std::span(&entry, 1), WaitClock::time_point::max(), true), WaitResult::kEnding);
  EXPECT_LT(WaitClock::now() - started, 1s);
  // Replaces the limit that has passed. The 30 ms deadline now comes first, so the same expiry
  // counts as kTimedOut.
  interruption.EndIn(1h);
  EXPECT_EQ(WaitFor(std::span(&entry, 1), soon(), true), WaitResult::kTimedOut);
  EXPECT_FALSE(ProgramEnding(true));
}

TEST(WaitForTest, AnInterruptionThatComesMeanwhileEndsAWaitWithoutLimit) {
  FakeInterruption interruption;
  const ScopedInterruption current(interruption);
  Pipe own;
  pollfd entry{own.fds[0], POLLIN, 0};
  std::thread signaller([&] {
    std::this_thread::sleep_for(20ms);
    interruption.Signal();
  });
  EXPECT_EQ(WaitFor(std::span(&entry, 1), WaitClock::time_point::max(), true), WaitResult::kEnding);
  // The thread touches only the pipe's write end, so the counter belongs to the waiting thread
  // alone.
  signaller.join();
  // The byte wakes the poll, and the next round's look drains it and sets the limit to now. That
  // limit stays set, so ProgramEnding is true without another byte.
  EXPECT_EQ(interruption.looks(), 1);
  EXPECT_TRUE(ProgramEnding(false));
}

TEST(WaitForTest, WithoutAnInterruptionOnlyTheDeadlineCounts) {
  ASSERT_EQ(CurrentInterruption(), nullptr);
  EXPECT_EQ(WaitFor({}, WaitClock::now() + 5ms, true), WaitResult::kTimedOut);
  EXPECT_FALSE(ProgramEnding(true));
}

}  // namespace
}  // namespace dossupport
