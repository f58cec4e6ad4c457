#include "console/key_source.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace console {
namespace {

// A source whose device is a string: what was sent arrives at the next Fill.
class StringKeys : public KeySource {
 public:
  explicit StringKeys(bool breakAtOnce)
      : KeySource(breakAtOnce ? TypedBreak::kAtOnce : TypedBreak::kInTurn) {}

  void Send(std::string_view bytes) { device_ += bytes; }
  void SendInterrupt() { interruptNext_ = true; }
  int fills() const { return fills_; }

 private:
  bool Fill(bool) override {
    ++fills_;
    if (interruptNext_) {
      interruptNext_ = false;
      Interrupt();
      return false;
    }
    for (const char c : device_) {
      Queue(Key::Char(static_cast<std::uint8_t>(c)));
    }
    const bool any = !device_.empty();
    device_.clear();
    return any;
  }

  std::string device_;
  bool interruptNext_ = false;
  int fills_ = 0;
};

std::string ReadAll(KeySource& keys) {
  std::string codes;
  while (keys.KeyPending()) {
    codes.push_back(static_cast<char>(keys.ReadKey()->code));
  }
  return codes;
}

TEST(KeySourceTest, CtrlCBreaksAtOnceOrInTurn) {
  struct Case {
    const char* name;
    bool breakAtOnce;
    std::string first;  // sent and then partly read: `taken` keys
    std::size_t taken;
    std::string second;  // sent after those were read
    bool isBreak;        // what TakeBreak says then
    std::string left;    // the keys left pending after it
  };
  // "\3" is Ctrl-C.
  const Case cases[] = {
      {"typed ahead, at once", true, "ab\3cd", 0, "", true, ""},
      {"typed ahead, in turn", false, "ab\3cd", 0, "", false, "ab\3cd"},
      // A Ctrl-C that line input took as a key is not a break any more.
      {"already read", true, "\3x", 1, "", false, "x"},
      {"two, one read", true, "\3\3x", 1, "", true, ""},
      {"after the keys before it were read", true, "ab", 2, "\3z", true, ""},
      {"a break taken leaves none behind", true, "\3", 0, "", true, ""},
  };
  for (const Case& c : cases) {
    StringKeys keys(c.breakAtOnce);
    keys.Send(c.first);
    ASSERT_TRUE(keys.WaitForKey()) << c.name;
    for (std::size_t i = 0; i < c.taken; ++i) {
      ASSERT_TRUE(keys.ReadKey().has_value()) << c.name;
    }
    keys.Send(c.second);
    keys.KeyPending();
    EXPECT_EQ(keys.TakeBreak(), c.isBreak) << c.name;
    EXPECT_FALSE(keys.TakeBreak()) << c.name << ": a break is taken once";
    EXPECT_EQ(ReadAll(keys), c.left) << c.name;
    keys.Send("q");
    EXPECT_FALSE(keys.TakeBreak()) << c.name << ": keys after it are no break";
    EXPECT_EQ(ReadAll(keys), "q") << c.name;
  }
}

TEST(KeySourceTest, AnInterruptEndsTheWaitAndIsABreakInEitherMode) {
  for (const bool breakAtOnce : {true, false}) {
    StringKeys keys(breakAtOnce);
    keys.Send("ab");
    ASSERT_TRUE(keys.WaitForKey());
    keys.SendInterrupt();
    EXPECT_EQ(keys.ReadKey()->code, 'a');  // a key pending needs no wait
    EXPECT_EQ(keys.ReadKey()->code, 'b');
    EXPECT_FALSE(keys.ReadKey().has_value()) << "the interrupt ends the wait";
    const int fills = keys.fills();
    EXPECT_FALSE(keys.WaitForKey()) << "and every later wait, until taken";
    EXPECT_EQ(keys.fills(), fills) << "without reading";
    EXPECT_TRUE(keys.TakeBreak());
    EXPECT_FALSE(keys.TakeBreak());
    keys.Send("c");
    EXPECT_EQ(keys.ReadKey()->code, 'c');
  }
}

}  // namespace
}  // namespace console
