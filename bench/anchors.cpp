/*
 * Supplies the yardsticks for the benchmarks: an echo server on a thread of its own, timed client
 * threads that call it, and the printing of results. The server and the clients share one framing,
 * a 4-byte little-endian length followed by that many bytes, built by one helper for both
 * directions. A measurement opens one connection per client thread, lets the threads start
 * together, joins them and only then merges their samples, so no lock is needed. The server must
 * outlive the measurements that use its path, since its destructor ends the thread and removes the
 * socket.
 */
#include "bench/anchors.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dossupport/fd_io.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The test is >= because the copy below includes the terminating null: on Linux sun_path holds
  // 108 bytes, so 107 characters is the longest path accepted.
  if (path.size() >= sizeof(address.sun_path)) {
    throw std::runtime_error("socket path too long: " + path);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

bool SendAll(int fd, const std::uint8_t* bytes, std::size_t size) {
  return dossupport::WriteAll(fd, std::span(bytes, size)).ok();
}

// A stream socket may deliver a frame in pieces, so this loops until `size` bytes are in. An
// interrupted call is retried; an error or the peer closing early gives false, and a size of 0
// succeeds without reading.
bool ReceiveAll(int fd, std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, bytes, size, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::vector<std::uint8_t> Frame(std::size_t bytes) {
  // `bytes` counts the whole frame, prefix included: 300 gives a payload of 296 (0x128), so the
  // prefix is 28 01 00 00. Anything below 4 becomes a bare prefix announcing no payload.
  const std::size_t payload = bytes < 4 ? 0 : bytes - 4;
  std::vector<std::uint8_t> frame(payload + 4, 0x5a);
  for (int i = 0; i < 4; ++i) {
    frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(payload >> (8 * i));
  }
  return frame;
}

}  // namespace

// One connection's unread bytes; a frame is answered once it is whole.
struct Connection {
  int fd = -1;
  std::vector<std::uint8_t> in;
};

// What the server thread works on. The constructor fills it in before starting the thread; after
// that the owner only writes to `wakeWrite` until the thread is joined.
struct EchoServer::State {
  int listenFd = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::vector<std::uint8_t> reply;
  std::thread thread;

  void Serve() {
    std::vector<Connection> connections;
    std::vector<pollfd> polled;
    std::uint8_t buffer[65536];
    for (;;) {
      // Rebuilt each round because connections come and go. The two fixed entries come first, so
      // connection i is at polled[i + 2].
      polled.assign({{listenFd, POLLIN, 0}, {wakeRead, POLLIN, 0}});
      for (const Connection& c : connections) {
        polled.push_back({c.fd, POLLIN, 0});
      }
      if (::poll(polled.data(), polled.size(), -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        break;
      }
      // Readability of the wake pipe means the destructor is running. The byte needn't be read, as
      // the loop ends here.
      if (polled[1].revents != 0) {
        break;
      }
      for (std::size_t i = 0; i < connections.size(); ++i) {
        if (polled[i + 2].revents == 0) {
          continue;
        }
        Connection& c = connections[i];
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        // 0 means the client closed its end, a negative value an error. The entry is only marked
        // with -1 here, because erasing it now would shift later connections away from their poll
        // results.
        if (n <= 0) {
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        c.in.insert(c.in.end(), buffer, buffer + n);
        // Answer every whole frame received.
        std::size_t at = 0;
        // One recv may hold several frames or part of one. With 100-byte frames and 150 bytes
        // buffered, the first is answered, `at` becomes 100, and the other 50 bytes wait for the
        // next round.
        while (c.in.size() - at >= 4) {
          std::uint32_t length = 0;
          for (int b = 0; b < 4; ++b) {
            length |= static_cast<std::uint32_t>(c.in[at + static_cast<std::size_t>(b)]) << (8 * b);
          }
          if (c.in.size() - at - 4 < length) {
            break;
          }
          at += 4 + length;
          if (!SendAll(c.fd, reply.data(), reply.size())) {
            ::close(c.fd);
            c.fd = -1;
            break;
          }
        }
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(at));
      }
      // Removal and accepting come after the loop above, so `connections` keeps matching `polled`
      // while the results are read.
      std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
      if (polled[0].revents != 0) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          connections.push_back({fd, {}});
        }
      }
    }
    for (const Connection& c : connections) {
      ::close(c.fd);
    }
  }
};

EchoServer::EchoServer(std::size_t replyBytes) : state_(new State) {
  char pattern[] = "/tmp/bench-echo-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = std::string(pattern) + "/socket";
  state_->reply = Frame(replyBytes);
  const sockaddr_un address = AddressOf(path_);
  state_->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Listening starts before the constructor returns, so a client can connect at once; the backlog
  // holds it until the thread accepts.
  if (state_->listenFd < 0 ||
      ::bind(state_->listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state_->listenFd, SOMAXCONN) != 0) {
    throw std::runtime_error("echo server: cannot listen on " + path_);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("echo server: no pipe");
  }
  state_->wakeRead = fds[0];
  state_->wakeWrite = fds[1];
  state_->thread = std::thread([state = state_] { state->Serve(); });
}

EchoServer::~EchoServer() {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(state_->wakeWrite, &byte, 1);
  // The join must precede the closes and the delete, since the thread polls these descriptors and
  // reads the state until it leaves its loop.
  state_->thread.join();
  ::close(state_->listenFd);
  ::close(state_->wakeRead);
  ::close(state_->wakeWrite);
  ::unlink(path_.c_str());
  ::rmdir(path_.substr(0, path_.rfind('/')).c_str());
  delete state_;
}

RoundTrips MeasureClients(int clients, double seconds,
                          const std::function<std::function<bool()>(int)>& makeClient) {
  std::atomic<bool> failed = false;
  std::atomic<int> ready = 0;
  std::atomic<bool> go = false;
  std::vector<std::vector<double>> samples(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::function<bool()> call = makeClient(c);
      // Counted even when no call could be made; otherwise the wait for all clients below would
      // never end.
      ++ready;
      while (!go) {
        std::this_thread::yield();
      }
      if (!call) {
        failed = true;
        return;
      }
      const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(seconds));
      // Each thread appends to its own vector, and the outer one was sized beforehand, so it is
      // not reallocated under them.
      std::vector<double>& mine = samples[static_cast<std::size_t>(c)];
      // The end of one call is the start of the next, so one clock reading serves both. The
      // deadline is checked only between calls, so the last may finish after it.
      for (Clock::time_point sent = Clock::now(); sent < deadline;) {
        if (!call()) {
          failed = true;
          break;
        }
        const Clock::time_point answered = Clock::now();
        mine.push_back(std::chrono::duration<double, std::micro>(answered - sent).count());
        sent = answered;
      }
    });
  }
  while (ready < clients) {
    std::this_thread::yield();
  }
  const Clock::time_point start = Clock::now();
  go = true;
  for (std::thread& t : threads) {
    t.join();
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) {
    throw std::runtime_error("a client's call failed");
  }
  std::vector<double> all;
  for (const auto& s : samples) {
    all.insert(all.end(), s.begin(), s.end());
  }
  if (all.empty()) {
    throw std::runtime_error("no calls made");
  }
  // Partial ordering is enough to place the middle element. For an even count this is the upper of
  // the two middle ones: of 4 samples, the third smallest.
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2),
                   all.end());
  return {static_cast<double>(all.size()) / elapsed, all[all.size() / 2]};
}

RoundTrips MeasureRoundTrips(const std::string& path, int clients, std::size_t requestBytes,
                             double seconds) {
  const std::vector<std::uint8_t> request = Frame(requestBytes);
  // Each client's connection lives as long as its thread; the last one closes it.
  return MeasureClients(clients, seconds, [&](int) -> std::function<bool()> {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = AddressOf(path);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (fd >= 0) {
        ::close(fd);
      }
      return {};
    }
    // The returned function must be copyable to fit in std::function, so the copies share the
    // descriptor, and the deleter closes it exactly once.
    auto connection = std::shared_ptr<int>(new int(fd), [](const int* held) {
      ::close(*held);
      delete held;
    });
    // Kept across calls so that replies of equal size reuse the same buffer.
    auto payload = std::make_shared<std::vector<std::uint8_t>>();
    // `request` is held by reference, which works because MeasureClients joins its threads before
    // returning.
    return [connection, payload, &request] {
      std::uint8_t prefix[4];
      if (!SendAll(*connection, request.data(), request.size()) ||
          !ReceiveAll(*connection, prefix, 4)) {
        return false;
      }
      const std::size_t length = std::size_t{prefix[0]} | (std::size_t{prefix[1]} << 8) |
                                 (std::size_t{prefix[2]} << 16) | (std::size_t{prefix[3]} << 24);
      payload->resize(length);
      return ReceiveAll(*connection, payload->data(), length);
    };
  });
}

double Median(std::vector<double> samples) {
  if (samples.empty()) {
    return 0;
  }
  // Sorts the by-value copy, leaving the caller's samples in order. For 4, 1, 3, 2 the middle pair
  // is 2 and 3, giving 2.5.
  std::sort(samples.begin(), samples.end());
  const std::size_t middle = samples.size() / 2;
  return samples.size() % 2 == 1 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
}

void PrintFigure(std::string_view figure, double value, std::string_view anchor, double anchorValue,
                 std::string_view unit, Goal goal, double goalRatio) {
  // An anchor of zero or less gives ratio 0 instead of a division. The goal is checked on the
  // unrounded ratio: 0.404 prints as 0.40x yet misses an at-most goal of 0.40.
  const double ratio = anchorValue > 0 ? value / anchorValue : 0;
  const bool met = goal == Goal::kAtMost ? ratio <= goalRatio : ratio >= goalRatio;
  std::printf("FIGURE\t%.*s\t%.1f %.*s\t%.*s\t%.1f %.*s\t%.2fx\t%s %.2fx\t%s\n",
              static_cast<int>(figure.size()), figure.data(), value, static_cast<int>(unit.size()),
              unit.data(), static_cast<int>(anchor.size()), anchor.data(), anchorValue,
              static_cast<int>(unit.size()), unit.data(), ratio,
              goal == Goal::kAtMost ? "<=" : ">=", goalRatio, met ? "met" : "SHORT");
  // Flushed because stdout is fully buffered on a pipe, and the line would otherwise wait there.
  std::fflush(stdout);
}

void PrintPlainFigure(std::string_view figure, std::string_view value, std::string_view anchor,
                      std::string_view goal, bool met) {
  // The dashes stand for the anchor value and the ratio, keeping the same eight tab-separated
  // fields as PrintFigure.
  std::printf("FIGURE\t%.*s\t%.*s\t%.*s\t-\t-\t%.*s\t%s\n", static_cast<int>(figure.size()),
              figure.data(), static_cast<int>(value.size()), value.data(),
              static_cast<int>(anchor.size()), anchor.data(), static_cast<int>(goal.size()),
              goal.data(), met ? "met" : "SHORT");
  std::fflush(stdout);
}

std::string ProcessMemory(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::string result;
  while (std::getline(status, line)) {
    // rfind with position 0 can match only at the start of the line, so it is a prefix test. If
    // the status file cannot be opened, the loop never runs and the result is empty.
    if (line.rfind("VmRSS:", 0) == 0 || line.rfind("VmHWM:", 0) == 0 ||
        line.rfind("RssAnon:", 0) == 0 || line.rfind("RssFile:", 0) == 0) {
      result += "  " + line + "\n";
    }
  }
  return result;
}

}  // namespace bench
