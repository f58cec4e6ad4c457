// The cost of one lookup in plain-text mode, on a forecast file of 1,000,000 records: kestrel
// runs with standard input from a file and standard output on a pipe, once with the key at the
// introduction, N existing symbols (scattered) and "!", once with only the key and "!". The
// difference between the two, divided by N, is what one lookup costs: the record manager call,
// the report and its output. Both runs find the record manager loaded (a session of the
// benchmark's own holds it), so neither pays for starting the daemon. Beside it, in the same
// run: the bare Get Less Than or Equal round trip through a client session on the same daemon
// and file, and a bare socket round trip of the same size to an echo server.
//
// Usage: plain_query_bench [lookups]   (default 20000)
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/anchors.h"
#include "bench/query_world.h"
#include "recordmanager/testing/test_daemon.h"

extern char** environ;

namespace {

namespace rm = recordmanager;
using bench::BareClient;
using bench::kDateCount;
using bench::kDates;
using bench::kRecords;
using bench::kSymbols;
using bench::MakeQueryRecords;
using bench::Median;
using bench::RunDirectory;
using Clock = std::chrono::steady_clock;

constexpr int kRepeats = 5;
constexpr const char* kReportMark = " STOCK TICKER SYMBOL: ";

struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string& what) {
  throw BenchFailure(what);
}

struct ProgramRun {
  double seconds = 0;     // from the start to the exit, wall clock
  double cpuSeconds = 0;  // the program's own user and system time
  std::size_t reports = 0;
  std::size_t outputBytes = 0;
};

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// Runs kestrel in `directory` with standard input from `inputPath` and standard output on a
// pipe read here to its end.
ProgramRun RunKestrel(const std::string& directory, const std::string& inputPath) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    Fail("no pipe");
  }
  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    Fail("fork failed");
  }
  if (pid == 0) {
    const int in = open(inputPath.c_str(), O_RDONLY);
    const int null = open("/dev/null", O_WRONLY);
    if (in < 0 || null < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
        dup2(null, STDERR_FILENO) < 0 || chdir(directory.c_str()) != 0) {
      _exit(126);
    }
    char* argv[] = {const_cast<char*>(KESTREL_PATH), nullptr};
    execve(KESTREL_PATH, argv, environ);
    _exit(127);
  }
  close(out[1]);
  std::string output;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got > 0) {
      output.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    break;
  }
  close(out[0]);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail("kestrel did not end cleanly (status " + std::to_string(status) + ")");
  }
  ProgramRun run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  run.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  run.reports = Count(output, kReportMark);
  run.outputBytes = output.size();
  if (output.find("Error") != std::string::npos || output.find("NOT FOUND") != std::string::npos) {
    Fail("kestrel reported an error:\n" + output.substr(0, 4000));
  }
  return run;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) {
    Fail("cannot write " + path);
  }
}

int Run(std::size_t lookups) {
  const Clock::time_point begin = Clock::now();
  RunDirectory run(BTRIEVE_PATH, BUTIL_PATH);

  const Clock::time_point makeStart = Clock::now();
  rm::testing::MakeForecastFile(run.DataFile(), MakeQueryRecords(SAMPLE_DATA_PATH));
  std::printf("forecast file: %zu records (%zu symbols x %zu dates), made in %.1f s\n", kRecords,
              kSymbols, kDateCount,
              std::chrono::duration<double>(Clock::now() - makeStart).count());

  // The record manager, loaded as the viewer loads it, and held loaded by a session of ours.
  const std::string load = "cd '" + run.files.path() + "' && ./Btrieve";
  if (std::system(load.c_str()) != 0) {
    Fail("Btrieve failed");
  }
  std::optional<BareClient> bare(std::in_place, run.DataFile());

  std::mt19937 random(6);
  std::string typed = "\n";
  for (std::size_t i = 0; i < lookups; ++i) {
    typed += rm::testing::ScatteredSymbol(random() % kSymbols) + "\n";
  }
  typed += "!\n";
  const std::string manyPath = run.files.File("lookups.txt");
  const std::string nonePath = run.files.File("none.txt");
  WriteFile(manyPath, typed);
  WriteFile(nonePath, "\n!\n");

  // One run of each to warm the caches, then alternating runs. After each pair, the anchors:
  // a share of the bare lookups and of the echo round trips, so that all three figures see
  // the same load on the machine.
  RunKestrel(run.files.path(), nonePath);
  RunKestrel(run.files.path(), manyPath);
  const bench::SearchFrameSizes sizes = bench::SearchFrames();
  bench::EchoServer server(sizes.reply);
  std::vector<double> many;
  std::vector<double> none;
  std::vector<double> manyCpu;
  std::vector<double> noneCpu;
  std::vector<double> bareUs;
  std::vector<double> echoUs;
  std::size_t outputBytes = 0;
  for (int r = 0; r < kRepeats; ++r) {
    const ProgramRun withLookups = RunKestrel(run.files.path(), manyPath);
    if (withLookups.reports != lookups) {
      Fail("kestrel showed " + std::to_string(withLookups.reports) + " reports for " +
           std::to_string(lookups) + " symbols");
    }
    const ProgramRun without = RunKestrel(run.files.path(), nonePath);
    if (without.reports != 0) {
      Fail("kestrel showed a report for no symbol");
    }
    many.push_back(withLookups.seconds);
    none.push_back(without.seconds);
    manyCpu.push_back(withLookups.cpuSeconds);
    noneCpu.push_back(without.cpuSeconds);
    outputBytes = withLookups.outputBytes;

    // The bare lookup through a client session, on the same daemon and file.
    for (std::size_t i = 0; i < std::max<std::size_t>(lookups / kRepeats, 1); ++i) {
      const std::string symbol = rm::testing::ScatteredSymbol(random() % kSymbols);
      const Clock::time_point asked = Clock::now();
      const std::string key = bare->FindLatest(symbol);
      bareUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - asked).count());
      if (key != symbol + kDates[kDateCount - 1]) {
        Fail("GetLE for " + symbol + " found " + key);
      }
    }
    // The bare socket round trip of a lookup's size.
    echoUs.push_back(bench::MeasureRoundTrips(server.path(), 1, sizes.call, 0.5).medianUs);
  }
  bare.reset();

  const double n = static_cast<double>(lookups);
  const double perLookupUs = (Median(many) - Median(none)) / n * 1e6;
  const double cpuPerLookupUs = (Median(manyCpu) - Median(noneCpu)) / n * 1e6;
  const double bareMedianUs = Median(bareUs);
  const double echoMedianUs = Median(echoUs);
  std::printf("\nkestrel in plain-text mode, %zu lookups, %d runs each (median):\n", lookups,
              kRepeats);
  std::printf("%-52s %10.1f ms\n", "run with the lookups", Median(many) * 1e3);
  std::printf("%-52s %10.1f ms\n", "run with none (start-up and quit)", Median(none) * 1e3);
  std::printf("%-52s %10.2f us\n", "per lookup, wall clock", perLookupUs);
  std::printf("%-52s %10.2f us\n", "per lookup, kestrel's own processor time", cpuPerLookupUs);
  std::printf("%-52s %10zu\n", "bytes written per lookup", outputBytes / lookups);
  std::printf("%-52s %10.2f us\n", "bare GetLE round trip (client session, median)", bareMedianUs);
  std::printf("%-52s %10.2f us\n", "viewer's own work per lookup (per lookup - GetLE)",
              perLookupUs - bareMedianUs);
  std::printf("%-52s %10.2f us\n", "bare socket round trip, 1 client (median)", echoMedianUs);
  bench::PrintFigure("plain-text mode, per lookup", perLookupUs, "bare socket round trip, 1 client",
                     echoMedianUs, "us", bench::Goal::kAtMost, 2.0);

  rm::testing::KillProgramDaemon(run.managerDirectory.path());
  std::printf("\ntotal %.1f s\n", std::chrono::duration<double>(Clock::now() - begin).count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long lookups = argc > 1 ? std::atol(argv[1]) : 20000;
  try {
    return Run(static_cast<std::size_t>(std::max(1L, lookups)));
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "plain_query_bench: %s\n", failure.what());
    return 1;
  }
}
