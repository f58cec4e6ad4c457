// The daemon's session rules on an in-memory engine: what each call answers, without a socket.
#include "recordmanager/daemon/session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "recordmanager/testing/faulty_engine.h"
#include "recordmanager/testing/memory_engine.h"
#include "recordmanager/testing/test_daemon.h"

namespace recordmanager {
namespace {

using testing::MakeRecord;

constexpr const char* kFile = "/data/#DSK_BTR.ROT";

struct Call {
  std::int16_t operation = kOperationGetLessThanOrEqual;
  std::string key;  // the key bytes sent; an Open's name ends with a zero byte
  std::uint16_t dataLength = 96;
  std::uint16_t dataCapacity = 96;
  std::uint16_t keyCapacity = 12;
  std::uint8_t keyNumber = 0;
};

struct Answer {
  Status status = 0;
  std::uint16_t dataLength = 0;
  std::string data;  // the first 13 bytes of the data returned, if any
  std::string key;
  bool ended = false;
};

Call Open(std::string name = kFile) {
  name.push_back('\0');
  return {kOperationOpen, name, 96, 96, static_cast<std::uint16_t>(name.size())};
}
Call Find(std::string key) {
  return {kOperationGetLessThanOrEqual, std::move(key)};
}
Call Close() {
  return {kOperationClose, "", 96};
}
Call Stop() {
  return {kOperationStop, "", 96, 96, 13};
}

// One session over an engine holding ABC (two dates) and XYZ, with a position block that goes
// along from call to call as a caller's would. The session reaches the engine through one that
// can fail a storage call.
struct SessionFixture {
  testing::MemoryEngine engine;
  testing::FaultyEngine faulty{engine};
  Session session{faulty};
  PositionBlock position{};

  SessionFixture() {
    engine.Put(kFile, {MakeRecord("ABC   930820", 'a'), MakeRecord("ABC   930827", 'b'),
                       MakeRecord("XYZ   930820", 'c')});
  }

  Answer Do(const Call& call) {
    CallView view;
    view.operation = call.operation;
    view.keyNumber = call.keyNumber;
    view.dataLength = call.dataLength;
    view.dataCapacity = call.dataCapacity;
    view.keyCapacity = call.keyCapacity;
    view.position = position;
    view.key = std::span(reinterpret_cast<const std::uint8_t*>(call.key.data()), call.key.size());
    ReplyView reply;
    Answer answer;
    answer.ended = session.Handle(view, reply);
    answer.status = reply.status;
    answer.dataLength = reply.dataLength;
    const auto shown = reply.data.first(std::min<std::size_t>(reply.data.size(), 13));
    answer.data.assign(shown.begin(), shown.end());
    answer.key.assign(reply.key.begin(), reply.key.end());
    EXPECT_LE(reply.data.size(), std::min(call.dataLength, call.dataCapacity));
    EXPECT_LE(reply.key.size(), call.keyCapacity);
    position = reply.position;
    return answer;
  }
};

TEST(SessionTest, CallsOnAnOpenFile) {
  struct Case {
    const char* name;
    Call call;
    Answer answer;
    Status storageFailure = kStatusSuccess;  // how the call's storage call fails, if it does
  };
  const Case cases[] = {
      {"the latest record of a symbol",
       Find("ABC   999999"),
       {0, 96, "ABC   930827b", "ABC   930827"}},
      {"an exact key", Find("ABC   930820"), {0, 96, "ABC   930820a", "ABC   930820"}},
      {"between symbols: the lower one's last",
       Find("MMM   999999"),
       {0, 96, "ABC   930827b", "ABC   930827"}},
      {"after every key", Find("ZZZ   999999"), {0, 96, "XYZ   930820c", "XYZ   930820"}},
      {"before every key: the offered length stays",
       Find("AAA   999999"),
       {kStatusKeyNotFound, 96, "", ""}},
      {"key number 1",
       {kOperationGetLessThanOrEqual, "ABC   999999", 96, 96, 12, 1},
       {kStatusInvalidKeyNumber, 96, "", ""}},
      {"a key buffer of 11 bytes",
       {kOperationGetLessThanOrEqual, "ABC   99999", 96, 96, 11},
       {kStatusKeyBufferTooShort, 96, "", ""}},
      {"a data buffer of 95 bytes",
       {kOperationGetLessThanOrEqual, "ABC   999999", 96, 95},
       {kStatusDataBufferTooShort, 96, "", ""}},
      {"95 bytes offered of a 96-byte buffer",
       {kOperationGetLessThanOrEqual, "ABC   999999", 95},
       {kStatusDataBufferTooShort, 95, "", ""}},
      {"a larger buffer gets the record and length 96",
       {kOperationGetLessThanOrEqual, "XYZ   999999", 200, 200},
       {0, 96, "XYZ   930820c", "XYZ   930820"}},
      {"an operation the record manager does not know",
       {5, "", 40},
       {kStatusInvalidOperation, 40, "", ""}},
      {"a negative operation code", {-1, "", 96}, {kStatusInvalidOperation, 96, "", ""}},
      {"the search fails in storage: its status, the offered length stays",
       Find("ABC   999999"),
       {kStatusIoError, 96, "", ""},
       kStatusIoError},
      {"the file turns out corrupt",
       {kOperationGetLessThanOrEqual, "XYZ   999999", 200, 200},
       {kStatusFileCorrupt, 200, "", ""},
       kStatusFileCorrupt},
  };
  for (const Case& c : cases) {
    SessionFixture f;
    ASSERT_EQ(f.Do(Open()).status, kStatusSuccess);
    f.faulty.Arm(c.storageFailure == kStatusSuccess ? 0 : 1, c.storageFailure);
    const Answer got = f.Do(c.call);
    EXPECT_EQ(got.status, c.answer.status) << c.name;
    EXPECT_EQ(got.dataLength, c.answer.dataLength) << c.name;
    EXPECT_EQ(got.data, c.answer.data) << c.name;
    EXPECT_EQ(got.key, c.answer.key) << c.name;
    EXPECT_FALSE(got.ended) << c.name;
    EXPECT_EQ(f.faulty.Fired(), c.storageFailure != kStatusSuccess) << c.name;
    // The file stays open and searched as before.
    EXPECT_EQ(f.Do(Find("ABC   930820")).data, "ABC   930820a") << c.name;
  }
}

TEST(SessionTest, OpenRefusals) {
  struct Case {
    const char* name;
    Call call;
    Status status;
    Status storageFailure = kStatusSuccess;  // how the engine's open fails, if it does
  };
  Call keyNumberOne = Open();
  keyNumberOne.keyNumber = 1;
  const Case cases[] = {
      {"a relative name (the client sends full paths)", Open("#DSK_BTR.ROT"),
       kStatusInvalidFileName},
      {"an empty name", Open(""), kStatusInvalidFileName},
      {"no such file", Open("/data/OTHER.DAT"), kStatusFileNotFound},
      {"an open mode other than normal", keyNumberOne, kStatusInvalidKeyNumber},
      {"the engine refuses the file", Open("/data/not-ours"), kStatusNotForecastFile},
      {"the engine's open fails with an I/O error", Open(), kStatusIoError, kStatusIoError},
      {"the file is locked", Open(), kStatusFileLocked, kStatusFileLocked},
  };
  for (const Case& c : cases) {
    SessionFixture f;
    f.engine.FailOpens("/data/not-ours", kStatusNotForecastFile);
    f.faulty.Arm(c.storageFailure == kStatusSuccess ? 0 : 1, c.storageFailure);
    const Answer got = f.Do(c.call);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.dataLength, 96) << c.name;
    EXPECT_EQ(f.position, PositionBlock{}) << c.name << ": a refused open leaves the block alone";
    EXPECT_EQ(f.engine.OpenCount(), 0) << c.name;
    EXPECT_EQ(f.Do(Find("ABC   999999")).status, kStatusFileNotOpen) << c.name;
    // The next open of the file works.
    EXPECT_EQ(f.Do(Open()).status, kStatusSuccess) << c.name;
  }
}

// An open whose server cannot be reached (status 39) succeeds: the file is opened at its next
// call, each call gives the status of that open until it works, and then the file is searched.
TEST(SessionTest, AnOpenThatCannotReachItsServerIsMadeAtTheNextCall) {
  SessionFixture f;
  f.faulty.Arm(1, kStatusServerUnreachable);
  ASSERT_EQ(f.Do(Open()).status, kStatusSuccess);
  EXPECT_NE(f.position, PositionBlock{});
  EXPECT_EQ(f.engine.OpenCount(), 0);
  for (const Status failure : {kStatusServerUnreachable, kStatusFileNotFound}) {
    f.faulty.Arm(1, failure);
    EXPECT_EQ(f.Do(Find("ABC   999999")).status, failure);
    EXPECT_EQ(f.engine.OpenCount(), 0);
  }
  EXPECT_EQ(f.Do(Find("ABC   999999")).data, "ABC   930827b");
  EXPECT_EQ(f.engine.OpenCount(), 1);
  EXPECT_EQ(f.Do(Close()).status, kStatusSuccess);
  EXPECT_EQ(f.engine.OpenCount(), 0);
  // One never opened closes as well, and its block then names nothing.
  f.faulty.Arm(1, kStatusServerUnreachable);
  ASSERT_EQ(f.Do(Open()).status, kStatusSuccess);
  EXPECT_EQ(f.Do(Close()).status, kStatusSuccess);
  EXPECT_EQ(f.Do(Find("ABC   999999")).status, kStatusFileNotOpen);
}

TEST(SessionTest, PositionBlockLifecycle) {
  SessionFixture f;
  EXPECT_EQ(f.Do(Find("ABC   999999")).status, kStatusFileNotOpen) << "before any open";
  EXPECT_EQ(f.Do(Close()).status, kStatusFileNotOpen);

  ASSERT_EQ(f.Do(Open()).status, kStatusSuccess);
  const PositionBlock opened = f.position;
  EXPECT_NE(opened, PositionBlock{});
  // Opening again with the same block closes the file it named: one file stays open.
  ASSERT_EQ(f.Do(Open()).status, kStatusSuccess);
  EXPECT_EQ(f.engine.OpenCount(), 1);
  const PositionBlock reopened = f.position;

  // The first block named a file that is closed now, even though its slot is in use again.
  f.position = opened;
  EXPECT_EQ(f.Do(Find("ABC   999999")).status, kStatusFileNotOpen);
  f.position = reopened;
  EXPECT_EQ(f.Do(Find("ABC   999999")).status, kStatusSuccess);

  // The search answers I/O errors of the file as they come.
  f.engine.FailSearches(kFile, kStatusIoError);
  EXPECT_EQ(f.Do(Find("ABC   999999")).status, kStatusIoError);
  f.engine.FailSearches(kFile, kStatusSuccess);

  EXPECT_EQ(f.Do(Close()).status, kStatusSuccess);
  EXPECT_EQ(f.position, PositionBlock{});
  EXPECT_EQ(f.engine.OpenCount(), 0);
  f.position = reopened;
  EXPECT_EQ(f.Do(Close()).status, kStatusFileNotOpen) << "closed twice";

  // Nor does a block kept across a Close, once a new Open has taken its slot again.
  f.position = {};
  ASSERT_EQ(f.Do(Open()).status, kStatusSuccess);
  const PositionBlock kept = f.position;
  ASSERT_EQ(f.Do(Close()).status, kStatusSuccess);
  ASSERT_EQ(f.Do(Open()).status, kStatusSuccess);
  EXPECT_NE(f.position, kept);
  const PositionBlock current = f.position;
  f.position = kept;
  EXPECT_EQ(f.Do(Find("ABC   999999")).status, kStatusFileNotOpen);
  EXPECT_EQ(f.Do(Close()).status, kStatusFileNotOpen);
  f.position = current;
  EXPECT_EQ(f.Do(Find("ABC   999999")).status, kStatusSuccess);
  EXPECT_EQ(f.Do(Close()).status, kStatusSuccess);

  // A block another session filled names nothing here, though this session has a file open.
  SessionFixture other;
  ASSERT_EQ(other.Do(Open()).status, kStatusSuccess);
  f.position = {};
  ASSERT_EQ(f.Do(Open()).status, kStatusSuccess);
  f.position = other.position;
  EXPECT_EQ(f.Do(Find("ABC   999999")).status, kStatusFileNotOpen);
}

TEST(SessionTest, StopEndsTheSessionAndClosesItsFiles) {
  SessionFixture f;
  ASSERT_EQ(f.Do(Open()).status, kStatusSuccess);
  PositionBlock second{};
  std::swap(second, f.position);
  ASSERT_EQ(f.Do(Open()).status, kStatusSuccess);
  EXPECT_EQ(f.engine.OpenCount(), 2);
  const Answer stop = f.Do(Stop());
  EXPECT_EQ(stop.status, kStatusSuccess);
  EXPECT_TRUE(stop.ended);
  EXPECT_EQ(stop.dataLength, 96);
  EXPECT_EQ(f.engine.OpenCount(), 0);
}

TEST(SessionTest, OpenFilesAreLimited) {
  SessionFixture f;
  for (std::size_t i = 0; i < kMaxFilesPerSession; ++i) {
    f.position = {};
    ASSERT_EQ(f.Do(Open()).status, kStatusSuccess) << i;
  }
  f.position = {};
  EXPECT_EQ(f.Do(Open()).status, kStatusTooManyOpenFiles);
  EXPECT_EQ(f.engine.OpenCount(), static_cast<int>(kMaxFilesPerSession));
}

// A session of two files, with each of its storage calls failing in turn: the call whose
// storage call fails answers with that status and nothing else, and every other call answers as
// without the failure, but for those on a file whose open failed, which is not open.
TEST(SessionTest, EachFailingStorageCallGivesItsStatusAndChangesNothing) {
  struct Step {
    int block;  // which of the two position blocks the call goes with
    Call call;
    Answer answer;
  };
  const Step steps[] = {
      {0, Open(), {0, 96, "", ""}},
      {0, Find("ABC   999999"), {0, 96, "ABC   930827b", "ABC   930827"}},
      {0, Find("MMM   999999"), {0, 96, "ABC   930827b", "ABC   930827"}},
      {1, Open(), {0, 96, "", ""}},
      {1, Find("ZZZ   999999"), {0, 96, "XYZ   930820c", "XYZ   930820"}},
      {0, Find("AAA   999999"), {kStatusKeyNotFound, 96, "", ""}},
      {0, Close(), {0, 96, "", ""}},
      {1, Find("ABC   930820"), {0, 96, "ABC   930820a", "ABC   930820"}},
  };
  const auto run = [&](std::uint64_t nth, Status failure) {
    const std::string name =
        "storage call " + std::to_string(nth) + " fails with status " + std::to_string(failure);
    SessionFixture f;
    PositionBlock blocks[2] = {};
    bool notOpen[2] = {false, false};
    f.faulty.Arm(nth, failure);
    for (std::size_t i = 0; i < std::size(steps); ++i) {
      const Step& step = steps[i];
      const bool fired = f.faulty.Fired();
      f.position = blocks[step.block];
      const Answer got = f.Do(step.call);
      blocks[step.block] = f.position;
      Answer expected = step.answer;
      if (f.faulty.Fired() && !fired) {
        expected = {failure, 96, "", ""};
        notOpen[step.block] = step.call.operation == kOperationOpen;
      } else if (notOpen[step.block]) {
        expected = {step.call.operation == kOperationOpen ? kStatusSuccess : kStatusFileNotOpen, 96,
                    "", ""};
      }
      EXPECT_EQ(got.status, expected.status) << name << ", step " << i;
      EXPECT_EQ(got.dataLength, expected.dataLength) << name << ", step " << i;
      EXPECT_EQ(got.data, expected.data) << name << ", step " << i;
      EXPECT_EQ(got.key, expected.key) << name << ", step " << i;
    }
    EXPECT_EQ(f.engine.OpenCount(), notOpen[1] ? 0 : 1) << name;
    EXPECT_TRUE(f.Do(Stop()).ended) << name;
    EXPECT_EQ(f.engine.OpenCount(), 0) << name;
    return f.faulty.Calls();
  };
  const std::uint64_t calls = run(0, kStatusSuccess);
  ASSERT_EQ(calls, 7u) << "every call but the Close reaches storage";
  for (const Status failure : {kStatusIoError, kStatusDiskFull, kStatusFileCorrupt}) {
    for (std::uint64_t nth = 1; nth <= calls; ++nth) {
      run(nth, failure);
    }
  }
}

}  // namespace
}  // namespace recordmanager
