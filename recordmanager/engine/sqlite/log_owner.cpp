#include "recordmanager/engine/sqlite/log_owner.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "recordmanager/contract/status.h"

namespace recordmanager {

namespace {

// The log's layout, as SQLite's file format documents it: a 32-byte header (magic, format
// version, page size, checkpoint sequence, two salts, two checksums), then frames of a 24-byte
// header (page number, the database's size in pages for a frame that ends a transaction, else
// 0, the two salts, two checksums) and one page image each.
constexpr std::size_t kLogHeaderSize = 32;
constexpr std::size_t kFrameHeaderSize = 24;
constexpr std::uint32_t kLogMagic = 0x377f0682;  // | 1: checksums of big-endian words
constexpr std::uint32_t kLogFormatVersion = 3007000;
// Where the database header keeps its user version, the state earlier builds stamped.
constexpr std::size_t kStateOffset = 60;

std::uint32_t BigEndian32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

// SQLite's checksum of a log: two sums over the bytes taken as 32-bit words, in the byte order
// the log's magic names, carried on from `sums`.
void Checksum(bool bigEndian, const std::uint8_t* bytes, std::size_t size,
              std::array<std::uint32_t, 2>& sums) {
  const auto word = [&](std::size_t at) {
    return bigEndian ? BigEndian32(bytes + at)
                     : static_cast<std::uint32_t>(bytes[at + 3]) << 24 |
                           static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
                           static_cast<std::uint32_t>(bytes[at + 1]) << 8 | bytes[at];
  };
  for (std::size_t at = 0; at + 8 <= size; at += 8) {
    sums[0] += word(at) + sums[1];
    sums[1] += word(at + 4) + sums[0];
  }
}

// Walks the log through `read(offset, size, bytes)`, which is true when it got all `size`
// bytes, the way SQLite's recovery does: a header whose checksum holds, then frames that carry
// the header's salts and whose running checksum holds; the first that does not ends the log, and
// only what the last transaction's end covers counts.
template <typename Read>
LogFrames WalkLog(const Read& read) {
  LogFrames committed;
  std::array<std::uint8_t, kLogHeaderSize> header{};
  if (!read(0, header.size(), header.data())) {
    return committed;
  }
  const std::uint32_t magic = BigEndian32(header.data());
  const std::uint32_t pageSize = BigEndian32(header.data() + 8);
  if ((magic & ~1u) != kLogMagic || BigEndian32(header.data() + 4) != kLogFormatVersion ||
      pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) {
    return committed;
  }
  const bool bigEndian = (magic & 1) != 0;
  std::array<std::uint32_t, 2> sums{};
  Checksum(bigEndian, header.data(), 24, sums);
  if (sums[0] != BigEndian32(header.data() + 24) || sums[1] != BigEndian32(header.data() + 28)) {
    return committed;
  }
  // Every frame that holds, and how many of them the last transaction's end covers.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> frames;  // page, where its image begins
  std::vector<std::uint32_t> states;
  std::size_t statesCommitted = 0;
  std::vector<std::uint8_t> frame(kFrameHeaderSize + pageSize);
  for (std::uint64_t offset = kLogHeaderSize;; offset += frame.size()) {
    if (!read(offset, frame.size(), frame.data()) ||
        std::memcmp(frame.data() + 8, header.data() + 16, 8) != 0) {
      break;
    }
    const std::uint32_t page = BigEndian32(frame.data());
    if (page == 0) {
      break;
    }
    Checksum(bigEndian, frame.data(), 8, sums);
    Checksum(bigEndian, frame.data() + kFrameHeaderSize, pageSize, sums);
    if (sums[0] != BigEndian32(frame.data() + 16) || sums[1] != BigEndian32(frame.data() + 20)) {
      break;
    }
    frames.emplace_back(page, offset + kFrameHeaderSize);
    if (page == 1) {
      states.push_back(BigEndian32(frame.data() + kFrameHeaderSize + kStateOffset));
    }
    if (const std::uint32_t pages = BigEndian32(frame.data() + 4); pages != 0) {
      committed.pages = pages;
      committed.frames = frames.size();
      statesCommitted = states.size();
    }
  }
  if (committed.frames > 0) {
    committed.pageSize = pageSize;
    states.resize(statesCommitted);
    committed.states = std::move(states);
    for (std::size_t i = 0; i < committed.frames; ++i) {
      committed.latest[frames[i].first] = frames[i].second;
    }
  }
  return committed;
}

}  // namespace

LogFrames ReadLogFrames(std::span<const std::uint8_t> log) {
  return WalkLog([&](std::uint64_t offset, std::size_t size, std::uint8_t* bytes) {
    if (offset > log.size() || log.size() - offset < size) {
      return false;
    }
    std::memcpy(bytes, log.data() + offset, size);
    return true;
  });
}

Outcome ReadLogFramesFromFile(const std::string& path, LogFrames& frames) {
  frames = {};
  // A descriptor of our own on the log, never on the database: no connection of ours has the
  // log open, so closing it drops no lock of theirs.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return SystemFailure(errno == ENOENT ? 0 : errno);
  }
  int error = 0;
  frames = WalkLog([&](std::uint64_t offset, std::size_t size, std::uint8_t* bytes) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n == 0) {
        return false;
      } else if (errno != EINTR) {
        error = errno;
        return false;
      }
    }
    return true;
  });
  ::close(fd);
  return SystemFailure(error);
}

std::uint32_t FileState(std::span<const std::uint8_t> header) {
  return header.size() < kStateOffset + 4 ? 0 : BigEndian32(header.data() + kStateOffset);
}

bool InWalMode(std::span<const std::uint8_t> header) {
  // The file format's write and read versions: 2 in WAL mode, 1 in rollback-journal mode.
  return header.size() >= 20 && (header[18] == 2 || header[19] == 2);
}

LogOwner JudgeLog(std::uint32_t fileState, const LogFrames& frames) {
  if (frames.frames == 0) {
    return LogOwner::kNothing;
  }
  if (frames.states.empty()) {
    return LogOwner::kUnknown;
  }
  return std::find(frames.states.begin(), frames.states.end(), fileState) != frames.states.end()
             ? LogOwner::kFile
             : LogOwner::kOther;
}

std::string SetAsideLogName(const std::string& logPath, std::int64_t unixSeconds, int n) {
  const auto when = static_cast<std::time_t>(unixSeconds);
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
  std::string name = logPath + ".other-file." + stamp;
  if (n > 0) {
    name += '.';
    name += std::to_string(n);
  }
  return name;
}

Outcome SetLogAside(const std::string& logPath, std::int64_t unixSeconds) {
  for (int n = 0;; ++n) {
    const std::string aside = SetAsideLogName(logPath, unixSeconds, n);
    if (::renameat2(AT_FDCWD, logPath.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return {};
    }
    if (errno != EEXIST) {
      return SystemFailure(errno);
    }
  }
}

}  // namespace recordmanager
