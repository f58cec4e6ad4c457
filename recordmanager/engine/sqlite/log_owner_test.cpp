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

std::uint32_t GetBigEndian(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) << 24 |
         static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

// A log as SQLite lays it out, with pages of `page` bytes (512 unless said), its header's
// page-size field `pageSizeField` (the page size unless said), the salts 7 and 9 and checksums
// of big-endian words.
struct LogBuilder {
  std::size_t pageBytes;
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(32);
  std::uint32_t sums[2] = {0, 0};
  explicit LogBuilder(std::uint32_t pageSizeField = kPage, std::size_t pageSize = 0)
      : pageBytes(pageSize != 0 ? pageSize : pageSizeField) {
    PutBigEndian(bytes, 0, 0x377f0683);
    PutBigEndian(bytes, 4, 3007000);
    PutBigEndian(bytes, 8, pageSizeField);
    PutBigEndian(bytes, 16, 7);
    PutBigEndian(bytes, 20, 9);
    Sum(0, 24);
    PutBigEndian(bytes, 24, sums[0]);
    PutBigEndian(bytes, 28, sums[1]);
  }
  void Sum(std::size_t from, std::size_t size) {
    for (std::size_t at = from; at < from + size; at += 8) {
      sums[0] += GetBigEndian(bytes, at) + sums[1];
      sums[1] += GetBigEndian(bytes, at + 4) + sums[0];
    }
  }
  // A frame of page `page`, ending a transaction of `commit` pages when that is not 0; a first
  // page carries `state` in its header. `salt` other than 7 makes a frame of an earlier
  // generation of the log.
  LogBuilder& Frame(std::uint32_t page, std::uint32_t commit, std::uint32_t state = 0,
                    std::uint32_t salt = 7) {
    const std::size_t at = bytes.size();
    bytes.resize(at + 24 + pageBytes);
    PutBigEndian(bytes, at, page);
    PutBigEndian(bytes, at + 4, commit);
    PutBigEndian(bytes, at + 8, salt);
    PutBigEndian(bytes, at + 12, 9);
    if (page == 1) {
      PutBigEndian(bytes, at + 24 + 60, state);
    }
    bytes[at + 24 + 100] = static_cast<std::uint8_t>(page);  // what tells the images apart
    Sum(at, 8);
    Sum(at + 24, pageBytes);
    PutBigEndian(bytes, at + 16, sums[0]);
    PutBigEndian(bytes, at + 20, sums[1]);
    return *this;
  }
};

TEST(LogOwnerTest, ALogBelongsToTheFileWhoseStateItHolds) {
  const std::uint32_t state = 0x1234567;
  std::vector<std::uint8_t> notALog(600, 0x41);
  std::vector<std::uint8_t> cutShort = LogBuilder().Frame(1, 1, state).bytes;
  cutShort.pop_back();
  std::vector<std::uint8_t> badSum = LogBuilder().Frame(1, 1, 4).Frame(1, 2, state).bytes;
  badSum.back() ^= 1;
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
       LogBuilder().Frame(1, 0, state).Frame(3, 3).Frame(1, 3, 5).bytes, LogOwner::kFile, 3},
      {"the file's state after other states",
       LogBuilder().Frame(1, 0, 4).Frame(2, 2).Frame(1, 2, state).bytes, LogOwner::kFile, 3},
      {"only other states", LogBuilder().Frame(1, 0, 4).Frame(2, 2).Frame(1, 2, 5).bytes,
       LogOwner::kOther, 3},
      {"no first page among the frames", LogBuilder().Frame(2, 0).Frame(3, 3).bytes,
       LogOwner::kUnknown, 2},
      // SQLite's recovery ignores what follows a frame of an earlier generation, or one whose
      // checksum fails, and what no commit ends; so does the judgement.
      {"the file's state only after an old frame",
       LogBuilder().Frame(1, 1, 4).Frame(2, 2, 0, 6).Frame(1, 2, state).bytes, LogOwner::kOther, 1},
      {"frames of an earlier generation alone", LogBuilder().Frame(1, 1, 4, 6).bytes,
       LogOwner::kNothing, 0},
      {"the file's state only in a frame whose checksum fails", badSum, LogOwner::kOther, 1},
      {"the file's state only in frames no commit ends",
       LogBuilder().Frame(1, 1, 4).Frame(1, 0, state).bytes, LogOwner::kOther, 1},
      {"no commit at all", LogBuilder().Frame(1, 0, state).Frame(2, 0).bytes, LogOwner::kNothing,
       0},
      // The largest pages: the log's header gives their size as it is (the database's header
      // writes 1 for it, a log's never does, and SQLite reads no log that says 1).
      {"65536-byte pages", LogBuilder(65536).Frame(1, 0, state).Frame(2, 2).bytes, LogOwner::kFile,
       2},
      {"a page size of 1", LogBuilder(1, 65536).Frame(1, 1, state).bytes, LogOwner::kNothing, 0},
      {"a page size past the largest", LogBuilder(131072).Frame(1, 1, state).bytes,
       LogOwner::kNothing, 0},
      {"a page size that is no power of two", LogBuilder(1536).Frame(1, 1, state).bytes,
       LogOwner::kNothing, 0},
  };
  for (const Case& c : cases) {
    const LogFrames frames = ReadLogFrames(c.log);
    EXPECT_EQ(frames.frames, c.frames) << c.what;
    EXPECT_EQ(JudgeLog(state, frames), c.owner) << c.what;
  }
  // The committed images: the last of each page, and the size at the last commit.
  const std::vector<std::uint8_t> log =
      LogBuilder().Frame(1, 0, 4).Frame(2, 3).Frame(1, 2, state).Frame(3, 0).bytes;
  const LogFrames frames = ReadLogFrames(log);
  EXPECT_EQ(frames.pages, 2u);
  EXPECT_EQ(frames.pageSize, kPage);
  ASSERT_EQ(frames.latest.size(), 2u);
  EXPECT_EQ(frames.latest.at(1), 32 + 2 * (24 + kPage) + 24);
  EXPECT_EQ(frames.latest.at(2), 32 + (24 + kPage) + 24);
}

TEST(LogOwnerTest, ReadsTheStatesOfALogFile) {
  testing::TemporaryDirectory directory;
  const std::string path = directory.File("data-wal");
  LogFrames frames;
  ASSERT_TRUE(ReadLogFramesFromFile(path, frames).ok());
  EXPECT_EQ(frames.frames, 0u);
  const std::vector<std::uint8_t> log =
      LogBuilder().Frame(1, 0, 11).Frame(2, 2).Frame(1, 2, 12).bytes;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(log.data()), static_cast<std::streamsize>(log.size()));
  ASSERT_TRUE(ReadLogFramesFromFile(path, frames).ok());
  EXPECT_EQ(frames.frames, 3u);
  EXPECT_EQ(frames.states, (std::vector<std::uint32_t>{11, 12}));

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
