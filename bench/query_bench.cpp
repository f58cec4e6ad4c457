// The whole query as a user meets it, on a forecast file of 1,000,000 records: kestrel runs in a
// pseudo-terminal with an emulated terminal on the other side, and each query is timed from the
// Enter key to the report painted with the prompt back on row 25. Beside it, in the same run and
// against the same daemon and file, the bare Get Less Than or Equal round trip through a client
// session, and the echo of one typed key (the terminal path with no lookup). Then the start-up:
// from exec to the introduction painted, and from the key at the introduction to the first prompt
// (the record manager loaded and the file opened), beside /bin/echo started the same way. Prints
// medians and 99th percentiles.
//
// Usage: query_bench [queries]   (default 1000)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/anchors.h"
#include "bench/query_world.h"
#include "console/testing/pty_session.h"
#include "recordmanager/testing/test_daemon.h"

namespace {

namespace rm = recordmanager;
using bench::BareClient;
using bench::kDateCount;
using bench::kDates;
using bench::kRecords;
using bench::kSymbols;
using bench::MakeQueryRecords;
using bench::RunDirectory;
using Clock = std::chrono::steady_clock;
using console::PtyProgram;
using console::PtySession;
using console::VtermScreen;

constexpr const char* kPrompt = " PLEASE ENTER TICKER SYMBOL, (OR ! TO QUIT):";
constexpr int kStartRuns = 10;
constexpr int kWarmUpQueries = 20;
constexpr int kIdleSeconds = 3;

// Thrown on any failure, so that the programs started so far are ended on the way out.
struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string& what, const PtySession* session = nullptr) {
  throw BenchFailure(session == nullptr ? what : what + "\n" + session->screen().Text());
}

double Microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

struct Summary {
  double median = 0;
  double p99 = 0;
  double min = 0;
  double max = 0;
};

// Nearest-rank percentiles.
Summary Summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto rank = [&](double p) {
    std::size_t index = static_cast<std::size_t>(p * static_cast<double>(samples.size()) + 0.999);
    index = std::clamp<std::size_t>(index, 1, samples.size());
    return samples[index - 1];
  };
  return {rank(0.50), rank(0.99), samples.front(), samples.back()};
}

void Print(const char* what, const std::vector<double>& samples, const char* unit = "us",
           double scale = 1.0) {
  const Summary s = Summarize(samples);
  std::printf("%-44s n=%-4zu median %9.1f  p99 %9.1f  min %9.1f  max %9.1f %s\n", what,
              samples.size(), s.median / scale, s.p99 / scale, s.min / scale, s.max / scale, unit);
}

std::unique_ptr<PtySession> StartKestrel(const RunDirectory& run) {
  auto session = std::make_unique<PtySession>(
      PtyProgram{{KESTREL_PATH}, {"LANG=C.UTF-8", "LC_ALL="}, run.files.path(), 80, 25});
  if (!session->started()) {
    Fail("kestrel did not start: " + session->error());
  }
  return session;
}

bool AnyText(const VtermScreen& screen) {
  return screen.Text().find_first_not_of(" \n") != std::string::npos;
}

bool AtEmptyPrompt(const VtermScreen& screen) {
  return screen.Row(25) == kPrompt;
}

void Quit(std::unique_ptr<PtySession>& session) {
  session->Type("!\r");
  const std::optional<int> status = session->WaitForExit();
  if (!status.has_value() || console::ExitCodeOf(*status) != 0) {
    Fail("kestrel did not quit cleanly", session.get());
  }
  session.reset();
}

// The introduction as painted, taken once the first run's screen has settled.
std::string IntroductionScreen(const RunDirectory& run) {
  std::unique_ptr<PtySession> session = StartKestrel(run);
  if (!session->WaitUntil(AnyText)) {
    Fail("no introduction", session.get());
  }
  session->Settle(std::chrono::milliseconds(300));
  std::string introduction = session->screen().Text();
  session->Type("\r");
  if (!session->WaitUntil(AtEmptyPrompt)) {
    Fail("no prompt after the introduction", session.get());
  }
  Quit(session);
  return introduction;
}

struct StartTimes {
  std::vector<double> toIntroduction;
  std::vector<double> toPrompt;
  std::vector<double> echoProgram;  // the floor: exec of a program that prints one line
};

StartTimes MeasureStart(const RunDirectory& run, const std::string& introduction) {
  StartTimes times;
  for (int i = 0; i < kStartRuns; ++i) {
    const Clock::time_point start = Clock::now();
    std::unique_ptr<PtySession> session = StartKestrel(run);
    if (!session->WaitUntil([&](const VtermScreen& s) { return s.Text() == introduction; })) {
      Fail("the introduction was not painted", session.get());
    }
    const Clock::time_point painted = Clock::now();
    session->Type("\r");
    if (!session->WaitUntil(AtEmptyPrompt)) {
      Fail("no prompt after the introduction", session.get());
    }
    const Clock::time_point prompted = Clock::now();
    times.toIntroduction.push_back(Microseconds(painted - start));
    times.toPrompt.push_back(Microseconds(prompted - painted));
    Quit(session);
  }
  for (int i = 0; i < kStartRuns; ++i) {
    const Clock::time_point start = Clock::now();
    PtySession echo(PtyProgram{{"/bin/echo", "started"}, {}, run.files.path(), 80, 25});
    if (!echo.started() || !echo.WaitForText("started", 1)) {
      Fail("/bin/echo did not run in the pty", &echo);
    }
    times.echoProgram.push_back(Microseconds(Clock::now() - start));
    echo.WaitForExit();
  }
  return times;
}

// The report for `symbol` is painted in full and the prompt waits again, empty, on row 25.
bool ReportShown(const VtermScreen& screen, const std::string& reportLine) {
  if (!AtEmptyPrompt(screen)) {
    return false;
  }
  for (int row = 1; row < 25; ++row) {
    if (screen.Row(row) == reportLine) {
      return true;
    }
  }
  return false;
}

// The processor time a process has used, in clock ticks (user and system).
long ProcessTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) {
    Fail("cannot read /proc/" + std::to_string(pid) + "/stat");
  }
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long user = 0;
  long system = 0;
  // After the name: state (3) ... utime (14) and stime (15).
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) {
      user = std::stol(field);
    }
    if (number == 15) {
      system = std::stol(field);
    }
  }
  return user + system;
}

struct QueryTimes {
  long idleTicks = -1;  // used while waiting at the prompt for kIdleSeconds
  std::vector<double> query;
  std::vector<double> echo;
  std::vector<double> bare;
  std::size_t reportBytes = 0;
  std::size_t reads = 0;  // pieces the report's output arrived in
  double oneCheck = 0;    // one look at the whole screen, in microseconds
};

QueryTimes MeasureQueries(const RunDirectory& run, int queries) {
  std::unique_ptr<PtySession> session = StartKestrel(run);
  if (!session->WaitUntil(AnyText)) {
    Fail("no introduction", session.get());
  }
  session->Type("\r");
  if (!session->WaitUntil(AtEmptyPrompt)) {
    Fail("no prompt after the introduction", session.get());
  }
  // Closed before the quit, whose unload waits for the last session on the daemon to end.
  std::optional<BareClient> bare(std::in_place, run.DataFile());

  QueryTimes times;
  // Waiting at the prompt uses no processor time at all.
  session->Settle(std::chrono::milliseconds(200));
  const long ticksBefore = ProcessTicks(session->pid());
  std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
  times.idleTicks = ProcessTicks(session->pid()) - ticksBefore;

  std::mt19937 random(6);
  for (int i = -kWarmUpQueries; i < queries; ++i) {
    const std::string symbol = recordmanager::testing::ScatteredSymbol(random() % kSymbols);
    const std::string line = " STOCK TICKER SYMBOL: " + symbol +
                             "   DATE OF FORECAST (YYMMDD): " + kDates[kDateCount - 1];

    // The symbol but its last letter, then the last letter timed to its echo.
    session->Type(symbol.substr(0, 5));
    const std::string partial = std::string(kPrompt) + " " + symbol.substr(0, 5);
    if (!session->WaitUntil([&](const VtermScreen& s) { return s.Row(25) == partial; })) {
      Fail("no echo of " + symbol, session.get());
    }
    const std::string full = std::string(kPrompt) + " " + symbol;
    const Clock::time_point typed = Clock::now();
    session->Type(symbol.substr(5));
    if (!session->WaitUntil([&](const VtermScreen& s) { return s.Row(25) == full; })) {
      Fail("no echo of " + symbol, session.get());
    }
    const Clock::time_point echoed = Clock::now();

    const std::size_t before = session->output().size();
    const Clock::time_point entered = Clock::now();
    session->Type("\r");
    int checks = 0;
    if (!session->WaitUntil([&](const VtermScreen& s) {
          ++checks;
          return ReportShown(s, line);
        })) {
      Fail("no report for " + symbol, session.get());
    }
    const Clock::time_point shown = Clock::now();

    // The bare round trip for another existing symbol, interleaved so both see the same state.
    const std::string other = recordmanager::testing::ScatteredSymbol(random() % kSymbols);
    const Clock::time_point asked = Clock::now();
    const std::string key = bare->FindLatest(other);
    const Clock::time_point answered = Clock::now();
    if (key != other + kDates[kDateCount - 1]) {
      Fail("GetLE for " + other + " found " + key);
    }

    if (i >= 0) {
      times.echo.push_back(Microseconds(echoed - typed));
      times.query.push_back(Microseconds(shown - entered));
      times.bare.push_back(Microseconds(answered - asked));
      times.reportBytes += session->output().size() - before;
      times.reads += static_cast<std::size_t>(checks - 1);
    }
  }
  // What one look at the screen costs the harness, so that it can be told from the viewer's time.
  const std::string line = " STOCK TICKER SYMBOL: " + std::string(6, '?');
  const Clock::time_point looking = Clock::now();
  constexpr int kLooks = 1000;
  for (int i = 0; i < kLooks; ++i) {
    if (ReportShown(session->screen(), line)) {
      Fail("a report for no symbol");
    }
  }
  times.oneCheck = Microseconds(Clock::now() - looking) / kLooks;
  bare.reset();
  Quit(session);
  return times;
}

int Run(int queries) {
  const Clock::time_point begin = Clock::now();
  RunDirectory run(BTRIEVE_PATH, BUTIL_PATH);

  const Clock::time_point makeStart = Clock::now();
  rm::testing::MakeForecastFile(run.DataFile(), MakeQueryRecords(SAMPLE_DATA_PATH));
  std::printf("forecast file: %zu records (%zu symbols x %zu dates), made in %.1f s\n", kRecords,
              kSymbols, kDateCount,
              std::chrono::duration<double>(Clock::now() - makeStart).count());

  const std::string introduction = IntroductionScreen(run);
  const StartTimes start = MeasureStart(run, introduction);
  const QueryTimes times = MeasureQueries(run, queries);

  std::printf("\nQueries (different existing symbols), kestrel in a pty:\n");
  Print("Enter to report painted, prompt back", times.query);
  Print("bare GetLE round trip (client session)", times.bare);
  Print("one typed key to its echo", times.echo);
  const Summary query = Summarize(times.query);
  const Summary bare = Summarize(times.bare);
  std::printf("%-44s median %9.1f  p99 %9.1f us\n", "viewer adds (query - bare GetLE)",
              query.median - bare.median, query.p99 - bare.p99);
  const Summary echo = Summarize(times.echo);
  std::printf("%-44s median %9.1f us\n", "rest (query - bare GetLE - key echo)",
              query.median - bare.median - echo.median);
  std::printf("%-44s %zu\n", "bytes written per report", times.reportBytes / times.query.size());
  std::printf("%-44s %.2f\n", "reads per report (pty to harness)",
              static_cast<double>(times.reads) / static_cast<double>(times.query.size()));
  std::printf("%-44s %.1f us\n", "harness: one look at the screen", times.oneCheck);

  std::printf("\nStart-up (%d runs):\n", kStartRuns);
  Print("exec to the introduction painted", start.toIntroduction, "ms", 1000.0);
  Print("key at introduction to first prompt", start.toPrompt, "ms", 1000.0);
  Print("floor: exec of /bin/echo to its line painted", start.echoProgram, "ms", 1000.0);

  const Summary toIntroduction = Summarize(start.toIntroduction);
  const Summary echoStart = Summarize(start.echoProgram);
  std::printf("%-44s %ld over %d s\n", "processor ticks while idle at the prompt", times.idleTicks,
              kIdleSeconds);
  // The harness's look at the whole screen for the report is its own cost, not the viewer's;
  // the key's echo includes a look at one row only.
  bench::PrintFigure("Enter to report painted, median", query.median - times.oneCheck,
                     "bare GetLE round trip + one key's echo", bare.median + echo.median, "us",
                     bench::Goal::kAtMost, 1.15);
  bench::PrintFigure("start-up, exec to introduction painted", toIntroduction.median / 1000,
                     "/bin/echo started in a pty", echoStart.median / 1000, "ms",
                     bench::Goal::kAtMost, 1.6);
  bench::PrintPlainFigure(
      "processor time idle at the prompt",
      std::to_string(times.idleTicks) + " ticks in " + std::to_string(kIdleSeconds) + " s", "-",
      "0 ticks", times.idleTicks == 0);

  // Every run quit through "!", which unloads the record manager; make sure none is left.
  rm::testing::KillProgramDaemon(run.managerDirectory.path());
  std::printf("\ntotal %.1f s\n", std::chrono::duration<double>(Clock::now() - begin).count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int queries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  try {
    return Run(queries);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "query_bench: %s\n", failure.what());
    return 1;
  }
}
