// The record manager's costs on a file of 1,000,000 records: Get Less Than or Equal through the
// daemon (1 and 8 clients) beside the engine's own lookup in this process and beside a bare
// socket echo of the same bytes, and the daemon's memory. Prints the ratios at the end.
// (bench/load_bench.cpp times Butil -load.)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/anchors.h"
#include "bench/query_world.h"
#include "recordmanager/engine/sqlite/sqlite_engine.h"
#include "recordmanager/testing/test_daemon.h"

namespace {

using recordmanager::Record;
namespace rm = recordmanager;

// One record is made per index here, each under a single date, unlike the four dates per symbol in
// bench/query_world.h. SearchKey draws its index from the same range, so a search is always for a
// symbol that is in the file.
constexpr std::size_t kRecords = 1000000;

std::vector<Record> MakeRecords() {
  std::vector<Record> records;
  records.reserve(kRecords);
  for (std::size_t i = 0; i < kRecords; ++i) {
    records.push_back(rm::testing::MakeRecord(rm::testing::ScatteredSymbol(i) + "260109", '7'));
  }
  return records;
}

// Member order matters: `files` has to exist before `dataFile` takes a path from it, and `records`
// is filled before the constructor body writes it out. On the way out the destructor body runs
// before the members are destroyed, so the daemon is ended while the manager directory still
// exists.
struct World {
  rm::testing::TemporaryDirectory files;
  rm::testing::RecordManagerDirectory managerDirectory;
  std::vector<Record> records = MakeRecords();
  std::string dataFile = files.File("forecasts.dat");
  pid_t daemonPid = 0;

  World() { rm::testing::MakeForecastFile(dataFile, records); }
  ~World() { rm::testing::KillProgramDaemon(managerDirectory.path()); }
  // A nonzero daemonPid makes a second call return at once. The pid can be read only after
  // std::system has come back with status 0. On failure std::exit still destroys the static World,
  // so its cleanup runs.
  void StartDaemon() {
    if (daemonPid != 0) {
      return;
    }
    if (std::system(BTRIEVE_PATH) != 0) {
      std::cerr << "Btrieve failed\n";
      std::exit(1);
    }
    daemonPid = rm::testing::DaemonPid(managerDirectory.path());
  }
};

// Built on the first call, which main makes before any benchmark, so making the million records
// falls outside every timing. Initialization of a local static is thread-safe, and all benchmark
// threads share this one object.
World& TheWorld() {
  static World world;
  return world;
}

// The date part "999999" sorts after the stored "260109", so Get Less Than or Equal for
// ABCDEF999999 lands on ABCDEF260109 when that symbol is in the file. The copy takes key.size()
// bytes, so the text must be at least that long.
rm::Key SearchKey(std::mt19937& random) {
  const std::string text = rm::testing::ScatteredSymbol(random() % kRecords) + "999999";
  rm::Key key{};
  std::memcpy(key.data(), text.data(), key.size());
  return key;
}

// Each benchmark thread opens an engine and a file of its own. That happens before the loop over
// `state`, where timing begins, so the cost of opening is not counted.
void InProcessGetLessThanOrEqual(benchmark::State& state) {
  World& world = TheWorld();
  auto engine = rm::MakeSqliteEngine();
  std::unique_ptr<rm::StorageFile> file;
  if (engine->Open(world.dataFile, rm::OpenMode::kReadOnlyUse, file).status != rm::kStatusSuccess) {
    state.SkipWithError("open failed");
    return;
  }
  std::mt19937 random(static_cast<unsigned>(state.thread_index()) + 1);
  Record record{};
  for (auto _ : state) {
    const rm::Key key = SearchKey(random);
    benchmark::DoNotOptimize(file->GetLessThanOrEqual(key, record));
  }
  // Counting one item per iteration is what yields the items_per_second counter that RateReporter
  // collects; without it the ratios would have nothing to work from.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void DaemonGetLessThanOrEqual(benchmark::State& state) {
  World& world = TheWorld();
  rm::testing::Caller caller;
  if (caller.Open(world.dataFile) != rm::kStatusSuccess) {
    state.SkipWithError("open failed");
    return;
  }
  // The same seeds as in the in-process benchmark: thread 0 uses 1 and thread 7 uses 8, so both
  // benchmarks look up the same sequence of keys.
  std::mt19937 random(static_cast<unsigned>(state.thread_index()) + 1);
  for (auto _ : state) {
    const rm::Key search = SearchKey(random);
    std::memcpy(caller.searchKey.data(), search.data(), search.size());
    if (caller.Call(rm::kOperationGetLessThanOrEqual, caller.searchKey) != rm::kStatusSuccess) {
      state.SkipWithError("search failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Wall-clock time is needed because the daemon works in another process, whose processor time the
// client's own would leave out. UseRealTime and Threads also add "/real_time/threads:N" to the
// names, and main looks the rates up by those exact strings.
BENCHMARK(InProcessGetLessThanOrEqual)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(DaemonGetLessThanOrEqual)->Threads(1)->Threads(8)->UseRealTime();

// Keeps each benchmark's rate for the ratios printed at the end.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  // Stores the rates first, then hands the runs to the base class, which still prints the usual
  // table. A run without the counter leaves no entry.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto found = run.counters.find("items_per_second");
      if (found != run.counters.end()) {
        rates[run.benchmark_name()] = found->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

void Ratio(const RateReporter& reporter, const std::string& what, const std::string& numerator,
           const std::string& denominator) {
  const auto a = reporter.rates.find(numerator);
  const auto b = reporter.rates.find(denominator);
  // A benchmark left out by a command-line filter has no rate, so its ratio line is skipped rather
  // than divided by zero. Rates of 50,000 and 200,000 print 0.250.
  if (a != reporter.rates.end() && b != reporter.rates.end() && b->second > 0) {
    std::printf("%-52s %.3f\n", what.c_str(), a->second / b->second);
  }
}

}  // namespace

// The record manager's round trip beside the bare socket echo, measured the same way and in
// turns, so that both see the same machine: the median rate of three rounds of each.
struct RoundTripFigures {
  double daemonRate = 0;
  double echoRate = 0;
  double daemonUs = 0;
  double echoUs = 0;
};

RoundTripFigures MeasureRoundTripFigures(int clients) {
  World& world = TheWorld();
  const bench::SearchFrameSizes sizes = bench::SearchFrames();
  bench::EchoServer echo(sizes.reply);

  std::vector<bench::RoundTrips> daemon;
  std::vector<bench::RoundTrips> bare;
  for (int round = 0; round < 3; ++round) {
    bare.push_back(bench::MeasureRoundTrips(echo.path(), clients, sizes.call, 2.0));
    // Each client gets a closure holding its own session and generator. They sit in shared
    // pointers because std::function needs a copyable target, and they live as long as any copy of
    // it. A failed open yields an empty function instead.
    daemon.push_back(bench::MeasureClients(clients, 2.0, [&](int client) -> std::function<bool()> {
      auto caller = std::make_shared<rm::testing::Caller>();
      if (caller->Open(world.dataFile) != rm::kStatusSuccess) {
        return {};
      }
      auto random = std::make_shared<std::mt19937>(static_cast<unsigned>(client) + 1);
      return [caller, random] {
        const rm::Key search = SearchKey(*random);
        std::memcpy(caller->searchKey.data(), search.data(), search.size());
        return caller->Call(rm::kOperationGetLessThanOrEqual, caller->searchKey) ==
               rm::kStatusSuccess;
      };
    }));
  }
  // Sorts a copy by rate and returns the middle run whole, so the latency reported with a rate
  // comes from the same round. With three rounds of 90, 100 and 95 per second, index 1 picks the
  // 95.
  const auto median = [](std::vector<bench::RoundTrips> runs) {
    std::sort(runs.begin(), runs.end(), [](const bench::RoundTrips& a, const bench::RoundTrips& b) {
      return a.perSecond < b.perSecond;
    });
    return runs[runs.size() / 2];
  };
  const bench::RoundTrips d = median(daemon);
  const bench::RoundTrips e = median(bare);
  return {d.perSecond, e.perSecond, d.medianUs, e.medianUs};
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TheWorld().StartDaemon();
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios (rate of the first over the second):\n");
  Ratio(reporter, "daemon / in-process GetLE, 1 client",
        "DaemonGetLessThanOrEqual/real_time/threads:1",
        "InProcessGetLessThanOrEqual/real_time/threads:1");
  Ratio(reporter, "daemon / in-process GetLE, 8 clients",
        "DaemonGetLessThanOrEqual/real_time/threads:8",
        "InProcessGetLessThanOrEqual/real_time/threads:8");
  const auto inProcess = reporter.rates.find("InProcessGetLessThanOrEqual/real_time/threads:1");
  std::printf("\nRound trips beside a bare socket echo (the bytes of a search and its answer):\n");
  const RoundTripFigures one = MeasureRoundTripFigures(1);
  std::printf("  1 client:  daemon %.0f/s (median %.1f us), echo %.0f/s (median %.1f us)\n",
              one.daemonRate, one.daemonUs, one.echoRate, one.echoUs);
  if (inProcess != reporter.rates.end() && inProcess->second > 0) {
    // 1e6 divided by lookups per second gives microseconds per lookup. With an echo of 10 us and
    // 200,000 lookups per second, the floor is 10 + 5 = 15 us, printed as 0.67x the echo rate.
    const double floorUs = one.echoUs + 1e6 / inProcess->second;
    std::printf("  floor, echo + one in-process lookup: %.1f us (%.2fx the echo rate)\n", floorUs,
                one.echoUs / floorUs);
  }
  const RoundTripFigures eight = MeasureRoundTripFigures(8);
  std::printf("  8 clients: daemon %.0f/s (median %.1f us), echo %.0f/s (median %.1f us)\n",
              eight.daemonRate, eight.daemonUs, eight.echoRate, eight.echoUs);
  bench::PrintFigure("record manager lookups, 1 client", one.daemonRate / 1000,
                     "bare socket echo, 1 client", one.echoRate / 1000, "k/s",
                     bench::Goal::kAtLeast, 0.8);
  bench::PrintFigure("record manager lookups, 8 clients", eight.daemonRate / 1000,
                     "single-threaded echo server, 8 clients", eight.echoRate / 1000, "k/s",
                     bench::Goal::kAtLeast, 1.5);

  // The daemon is still running here, since World ends it only when statics are destroyed after
  // main returns; its memory could not be read later.
  std::printf("\nDaemon memory (pid %d) after the runs:\n%s",
              static_cast<int>(TheWorld().daemonPid),
              bench::ProcessMemory(TheWorld().daemonPid).c_str());
  benchmark::Shutdown();
  return 0;
}
