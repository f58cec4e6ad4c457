#include "recordmanager/engine/sqlite/log_owner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "recordmanager/testing/test_daemon.h"

namespace recordmanager {
namespace {

constexpr std::size_t kPage = 512;

void PutBigEndian(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  }
}

// A log as SQLite lays it out, with 512-byte pages and the salts 7 and 9.
struct LogBuilder {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(32);
  LogBuilder() {
    PutBigEndian(bytes, 0, 0x377f0682);
    PutBigEndian(bytes, 4, 3007000);
    PutBigEndian(bytes, 8, kPage);
    PutBigEndian(bytes, 16, 7);
    PutBigEndian(bytes, 20, 9);
  }
  // A frame of page `page`; a first page carries `state` in its header. `salt` other than 7
  // makes a frame of an earlier generation of the log.
  LogBuilder& Frame(std::uint32_t page, std::uint32_t state = 0, std::uint32_t salt = 7) {
    const std::size_t at = bytes.size();
    bytes.resize(at + 24 + kPage);
    PutBigEndian(bytes, at, page);
    PutBigEndian(bytes, at + 8, salt);
    PutBigEndian(bytes, at + 12, 9);
    if (page == 1) {
      PutBigEndian(bytes, at + 24 + 60, state);
    }
    return *this;
  }
};

TEST(LogOwnerTest, ALogBelongsToTheFileWhoseStateItHolds) {
  const std::uint32_t state = 0x1234567;
  std::vector<std::uint8_t> notALog(600, 0x41);
  std::vector<std::uint8_t> cutShort = LogBuilder().Frame(1, state).bytes;
  cutShort.pop_back();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> log;
    LogOwner owner;
    std::size_t frames;
  };
  const Case cases[] = {
      {"no log at all", {}, LogOwner::kNothing, 0},
      {"a header alone", LogBuilder().bytes, LogOwner::kNothing, 0},
      {"not a log", notALog, LogOwner::kNothing, 0},
      {"a last frame cut short", cutShort, LogOwner::kNothing, 0},
      {"the file's state, then its next ones",
       LogBuilder().Frame(1, state).Frame(3).Frame(1, 5).bytes, LogOwner::kFile, 3},
      {"the file's state after other states",
       LogBuilder().Frame(1, 4).Frame(2).Frame(1, state).bytes, LogOwner::kFile, 3},
      {"only other states", LogBuilder().Frame(1, 4).Frame(2).Frame(1, 5).bytes, LogOwner::kOther,
       3},
      {"no first page among the frames", LogBuilder().Frame(2).Frame(3).bytes, LogOwner::kUnknown,
       2},
      // SQLite ignores what follows a frame of an earlier generation, and so does the judgement.
      {"the file's state only after an old frame",
       LogBuilder().Frame(1, 4).Frame(2, 0, 6).Frame(1, state).bytes, LogOwner::kOther, 1},
      {"frames of an earlier generation alone", LogBuilder().Frame(1, 4, 6).bytes,
       LogOwner::kNothing, 0},
  };
  for (const Case& c : cases) {
    const LogStates states = ReadLogStates(c.log);
    EXPECT_EQ(states.frames, c.frames) << c.what;
    EXPECT_EQ(JudgeLog(state, states), c.owner) << c.what;
  }
}

TEST(LogOwnerTest, ReadsTheStatesOfALogFile) {
  testing::TemporaryDirectory directory;
  const std::string path = directory.File("data-wal");
  LogStates states;
  ASSERT_TRUE(ReadLogStatesFromFile(path, states).ok());
  EXPECT_EQ(states.frames, 0u);
  const std::vector<std::uint8_t> log = LogBuilder().Frame(1, 11).Frame(2).Frame(1, 12).bytes;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(log.data()), static_cast<std::streamsize>(log.size()));
  ASSERT_TRUE(ReadLogStatesFromFile(path, states).ok());
  EXPECT_EQ(states.frames, 3u);
  EXPECT_EQ(states.states, (std::vector<std::uint32_t>{11, 12}));

  std::vector<std::uint8_t> header(100);
  PutBigEndian(header, 60, 12);
  EXPECT_EQ(FileState(header), 12u);
  EXPECT_EQ(FileState(std::span(header).first(63)), 0u);
  EXPECT_EQ(SetAsideLogName("/d/data-wal", 1798230615), "/d/data-wal.other-file.20261225T203015");

  // Logs set aside in the same second keep names of their own.
  for (int i = 0; i < 3; ++i) {
    std::ofstream(path) << i;
    ASSERT_TRUE(SetLogAside(path, 1798230615).ok());
  }
  for (const char* suffix : {"", ".1", ".2"}) {
    std::ifstream in(SetAsideLogName(path, 1798230615) + suffix);
    EXPECT_TRUE(in.good()) << suffix;
  }
  // A log that is not there cannot be set aside: the failure keeps its errno.
  const Outcome missing = SetLogAside(path, 1798230615);
  EXPECT_EQ(missing.status, kStatusFileNotFound);
  EXPECT_EQ(missing.systemError, ENOENT);
}

}  // namespace
}  // namespace recordmanager
