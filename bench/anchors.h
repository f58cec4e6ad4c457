// What the benchmarks measure their figures against, in the same run: a bare Unix-domain
// socket round trip to an echo server, and the one line format every benchmark prints its
// figures in, which tools/bench gathers into one table.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// A single-threaded echo server on a Unix-domain stream socket: one poll() loop over every
// connection. For every length-prefixed frame a client sends (a 4-byte little-endian length,
// then that many bytes), it answers with a frame of `replyBytes` bytes, so that the bytes
// moved each way are those of a record manager call and its answer.
class EchoServer {
 public:
  explicit EchoServer(std::size_t replyBytes);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  const std::string& path() const { return path_; }

 private:
  struct State;
  State* state_;
  std::string path_;
};

struct RoundTrips {
  double perSecond = 0;  // all clients together
  double medianUs = 0;   // one round trip, as one client sees it
};

// One client's calls: `makeClient(i)` runs on client thread i and returns the function that
// makes one call there (false on failure). Each of `clients` threads calls it back to back for
// about `seconds`.
RoundTrips MeasureClients(int clients, double seconds,
                          const std::function<std::function<bool()>(int)>& makeClient);

// `clients` threads, each on its own connection to the echo server at `path`, send frames of
// `requestBytes` and wait for each answer, for about `seconds`.
RoundTrips MeasureRoundTrips(const std::string& path, int clients, std::size_t requestBytes,
                             double seconds);

// The median of `samples` (the mean of the middle two for an even count); 0 for none.
double Median(std::vector<double> samples);

// The memory lines of process `pid`'s /proc status (VmRSS, VmHWM, RssAnon, RssFile), each
// indented and on a line of its own. The pages of files a process maps count in VmRSS but belong
// to the page cache; RssAnon is the process's own memory.
std::string ProcessMemory(int pid);

// Whether a figure should be at most or at least its goal.
enum class Goal { kAtMost, kAtLeast };

// Prints one figure as a line tools/bench picks out of the benchmark's output:
//   FIGURE <tab> figure <tab> value <tab> anchor <tab> anchor value <tab> ratio <tab> goal <tab>
//   met
// `ratio` is value / anchorValue (both in `unit`), compared with `goalRatio`.
void PrintFigure(std::string_view figure, double value, std::string_view anchor, double anchorValue,
                 std::string_view unit, Goal goal, double goalRatio);

// The same for a figure that stands on its own (a count, a size against a limit).
void PrintPlainFigure(std::string_view figure, std::string_view value, std::string_view anchor,
                      std::string_view goal, bool met);

}  // namespace bench
