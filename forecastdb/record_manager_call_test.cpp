/*
 * Checks CallRecordManager by the exact sequence of platform calls it makes and by what it hands
 * back. A scripted platform logs each question and request, plays back queued dispatcher answers
 * and keeps the last parameter block carried out. The routine's globals outlive any one platform
 * object, so each simulated run starts with StartOfRun.
 */
#include "forecastdb/record_manager_call.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "forecastdb/testing/call_state.h"

namespace forecastdb {
namespace {

// A platform that answers from a script and logs every operation it is asked for.
class ScriptedPlatform : public RecordManagerPlatform {
 public:
  bool loaded = true;
  std::uint8_t dosVersion = 6;
  std::uint8_t probeAnswer = kDispatcherPresent;
  std::deque<DispatcherAnswer> dispatcherAnswers;  // when empty: accepted, identifier 0
  RecordManagerStatus status = 0;
  std::uint16_t returnedLength = 96;
  std::vector<std::string> log;
  std::optional<ParameterBlock> lastBlock;

  bool RecordManagerLoaded() override {
    log.push_back("loaded?");
    return loaded;
  }
  std::uint8_t DosMajorVersion() override {
    log.push_back("version?");
    return dosVersion;
  }
  std::uint8_t ProbeDispatcher() override {
    log.push_back("probe");
    return probeAnswer;
  }
  DispatcherAnswer DispatcherRequest(std::uint16_t ax, std::uint16_t bx,
                                     ParameterBlock& block) override {
    char text[32];
    std::snprintf(text, sizeof text, "%04X bx=%u", ax, bx);
    log.emplace_back(text);
    DispatcherAnswer answer;
    // With the script used up, the default answer has al 0 and bx 0, so the request is accepted
    // and the caller's retry loop ends.
    if (!dispatcherAnswers.empty()) {
      answer = dispatcherAnswers.front();
      dispatcherAnswers.pop_front();
    }
    // A busy answer leaves the block as it was; only an accepted request gets a status and a
    // length.
    if (answer.al == 0) {
      CarryOut(block);
    }
    return answer;
  }
  void WaitBeforeRetry() override { log.push_back("wait"); }
  void DirectRequest(ParameterBlock& block) override {
    log.push_back("direct");
    CarryOut(block);
  }

 private:
  void CarryOut(ParameterBlock& block) {
    block.status = status;
    block.dataLength = returnedLength;
    // The copy still points at the caller's buffers, so it may be examined only while those exist.
    // After Issue returns, its local arrays are gone.
    lastBlock.emplace(block);
  }
};

struct Call {
  std::int16_t dataLength = 96;
  RecordManagerStatus status = 0;
};

Call Issue(ScriptedPlatform& platform, std::int16_t keyNumber = 0) {
  PositionBlock position{};
  std::array<std::uint8_t, 96> data{};
  std::array<std::uint8_t, 12> key{};
  Call call;
  call.status = CallRecordManager(platform, kOperationGetLessThanOrEqual, position, data,
                                  call.dataLength, key, keyNumber);
  return call;
}

TEST(CallRecordManagerTest, NotLoadedTouchesNothing) {
  ScriptedPlatform platform;
  platform.loaded = false;
  testing::StartOfRun();
  PositionBlock position{};
  position[5] = 9;
  std::array<std::uint8_t, 96> data{};
  std::array<std::uint8_t, 12> key{};
  // Differs from the 96 the platform would return, so an unwanted write-back would show.
  std::int16_t dataLength = 77;
  EXPECT_EQ(CallRecordManager(platform, kOperationOpen, position, data, dataLength, key, 0),
            kStatusNotLoaded);
  EXPECT_EQ(dataLength, 77);
  EXPECT_EQ(platform.log, std::vector<std::string>{"loaded?"});
  // The probe is still to come, so a manager loaded later in the run can have its dispatcher
  // found.
  EXPECT_FALSE(DosVersionProbed);
  EXPECT_FALSE(MultiUserActive);
}

TEST(CallRecordManagerTest, Scenarios) {
  struct Scenario {
    const char* name;
    std::uint8_t dosVersion;
    std::uint8_t probeAnswer;
    std::vector<DispatcherAnswer> answers;
    int calls;
    std::vector<std::string> log;
    std::uint16_t processId;
  };
  // In the third scenario, call 1 stores 7, call 2 sends 7 and ignores the 9 it gets, and call 3
  // runs on the default answer, so 7 remains. In the last, call 1 uses four answers, three of them
  // busy, and stores 12; call 2 uses the other two, and their zeros do not replace it.
  const Scenario scenarios[] = {
      {"DOS 2 asks the version on every call and calls directly",
       2,
       kDispatcherPresent,
       {},
       2,
       {"loaded?", "version?", "direct", "loaded?", "version?", "direct"},
       0},
      {"a probe answer other than 4Dh: direct calls, no second probe",
       3,
       0x00,
       {},
       2,
       {"loaded?", "version?", "probe", "direct", "loaded?", "direct"},
       0},
      {"the first request goes out as AB01h, later ones as AB02h with the identifier",
       5,
       kDispatcherPresent,
       {{0, 7}, {0, 9}},
       3,
       {"loaded?", "version?", "probe", "AB01 bx=0", "loaded?", "AB02 bx=7", "loaded?",
        "AB02 bx=7"},
       7},
      {"an identifier 0 is not held: the next request is AB01h again",
       3,
       kDispatcherPresent,
       {{0, 0}, {0, 4}},
       2,
       {"loaded?", "version?", "probe", "AB01 bx=0", "loaded?", "AB01 bx=0"},
       4},
      {"busy answers are each followed by one wait, then the same request",
       3,
       kDispatcherPresent,
       {{1, 0}, {0xFF, 0}, {2, 0}, {0, 12}, {1, 0}, {0, 0}},
       2,
       {"loaded?", "version?", "probe", "AB01 bx=0", "wait", "AB01 bx=0", "wait", "AB01 bx=0",
        "wait", "AB01 bx=0", "loaded?", "AB02 bx=12", "wait", "AB02 bx=12"},
       12},
  };
  for (const Scenario& s : scenarios) {
    ScriptedPlatform platform;
    platform.dosVersion = s.dosVersion;
    platform.probeAnswer = s.probeAnswer;
    platform.dispatcherAnswers.assign(s.answers.begin(), s.answers.end());
    // Without this, the route and identifier settled by one scenario would decide the next one's
    // log.
    testing::StartOfRun();
    for (int i = 0; i < s.calls; ++i) {
      EXPECT_EQ(Issue(platform).status, 0) << s.name;
    }
    EXPECT_EQ(platform.log, s.log) << s.name;
    EXPECT_EQ(RecordManagerProcessId, s.processId) << s.name;
  }
}

TEST(CallRecordManagerTest, FillsTheBlockAndReturnsWhatTheRecordManagerLeft) {
  ScriptedPlatform platform;
  // A failing status with a length of 0 shows that both come back, since the caller passes in 96.
  platform.status = 9;
  platform.returnedLength = 0;
  testing::StartOfRun();
  PositionBlock position{};
  std::array<std::uint8_t, 96> data{};
  // One byte longer than the key in Issue, so the size check below tells the buffer's real size
  // from the declared length of 255.
  std::array<std::uint8_t, 13> key{};
  std::int16_t dataLength = 96;
  EXPECT_EQ(CallRecordManager(platform, kOperationStop, position, data, dataLength, key, -1), 9);
  EXPECT_EQ(dataLength, 0);  // written back on failure too
  ASSERT_TRUE(platform.lastBlock.has_value());
  const ParameterBlock& block = *platform.lastBlock;
  EXPECT_EQ(block.operation, kOperationStop);
  // Only the low byte of the key number is kept, so the -1 passed in arrives as 255.
  EXPECT_EQ(block.keyNumber, 0xFF);
  EXPECT_EQ(block.keyLength, 255);
  // Equal addresses show that the block refers to the caller's own buffers, so whatever the record
  // manager writes lands there without a copy back.
  EXPECT_EQ(block.keyBuffer.data(), key.data());
  EXPECT_EQ(block.keyBuffer.size(), 13u);  // the real size travels with the block
  EXPECT_EQ(block.dataBuffer.data(), data.data());
  EXPECT_EQ(block.positionBlock.data(), position.data());
  EXPECT_EQ(block.interfaceId, 0x6176);
}

}  // namespace
}  // namespace forecastdb
