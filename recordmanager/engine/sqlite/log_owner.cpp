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

#include "recordmanager/contract/status.h"

namespace recordmanager {

namespace {

// The log's layout, as SQLite's file format documents it: a 32-byte header (magic, format
// version, page size, checkpoint sequence, two salts, two checksums), then frames of a 24-byte
// header (page number, commit size, the two salts, two checksums) and one page image each.
constexpr std::size_t kLogHeaderSize = 32;
constexpr std::size_t kFrameHeaderSize = 24;
constexpr std::uint32_t kLogMagicLittleEndian = 0x377f0682;
constexpr std::uint32_t kLogMagicBigEndian = 0x377f0683;
constexpr std::uint32_t kLogFormatVersion = 3007000;
// Where the database header keeps its user version, the state our writers stamp.
constexpr std::size_t kStateOffset = 60;

std::uint32_t BigEndian32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

// Walks the log's current frames through `read(offset, size, bytes)`, which is true when it got
// all `size` bytes. A frame belongs to the log's current generation when it carries the header's
// salts; SQLite stops at the first that does not, and so does this.
template <typename Read>
LogStates WalkLog(const Read& read) {
  LogStates states;
  std::array<std::uint8_t, kLogHeaderSize> header{};
  if (!read(0, header.size(), header.data())) {
    return states;
  }
  const std::uint32_t magic = BigEndian32(header.data());
  std::uint32_t pageSize = BigEndian32(header.data() + 8);
  if (pageSize == 1) {
    pageSize = 65536;
  }
  if ((magic != kLogMagicLittleEndian && magic != kLogMagicBigEndian) ||
      BigEndian32(header.data() + 4) != kLogFormatVersion || pageSize < 512 || pageSize > 65536 ||
      (pageSize & (pageSize - 1)) != 0) {
    return states;
  }
  std::uint64_t offset = kLogHeaderSize;
  for (;;) {
    std::array<std::uint8_t, kFrameHeaderSize> frame{};
    std::array<std::uint8_t, 4> state{};
    if (!read(offset, frame.size(), frame.data()) ||
        std::memcmp(frame.data() + 8, header.data() + 16, 8) != 0 ||
        !read(offset + kFrameHeaderSize + pageSize - 1, 1, state.data())) {
      break;
    }
    const std::uint32_t page = BigEndian32(frame.data());
    if (page == 0) {
      break;
    }
    ++states.frames;
    if (page == 1 && read(offset + kFrameHeaderSize + kStateOffset, state.size(), state.data())) {
      states.states.push_back(BigEndian32(state.data()));
    }
    offset += kFrameHeaderSize + pageSize;
  }
  return states;
}

}  // namespace

LogStates ReadLogStates(std::span<const std::uint8_t> log) {
  return WalkLog([&](std::uint64_t offset, std::size_t size, std::uint8_t* bytes) {
    if (offset > log.size() || log.size() - offset < size) {
      return false;
    }
    std::memcpy(bytes, log.data() + offset, size);
    return true;
  });
}

Outcome ReadLogStatesFromFile(const std::string& path, LogStates& states) {
  states = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return SystemFailure(errno == ENOENT ? 0 : errno);
  }
  int error = 0;
  states = WalkLog([&](std::uint64_t offset, std::size_t size, std::uint8_t* bytes) {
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

LogOwner JudgeLog(std::uint32_t fileState, const LogStates& states) {
  if (states.frames == 0) {
    return LogOwner::kNothing;
  }
  if (states.states.empty()) {
    return LogOwner::kUnknown;
  }
  return std::find(states.states.begin(), states.states.end(), fileState) != states.states.end()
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
