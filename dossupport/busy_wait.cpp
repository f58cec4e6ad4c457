#include "dossupport/busy_wait.h"

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace dossupport {

namespace {

constexpr std::chrono::milliseconds kSampleEvery{100};

std::int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The process's view of its processors, shared by all its threads.
struct Processors {
  std::mutex sampling;
  std::atomic<std::int64_t> sampledAt{0};  // steady nanoseconds of the last sample
  std::atomic<double> toSpare{-1};         // < 0: not known yet
  std::atomic<std::int64_t> spun{0};       // nanoseconds spun, by every thread
  std::atomic<int> spinning{0};
  // Of the last sample: the idle and the total time of each processor the process may run on
  // (in the system's ticks), and the nanoseconds spun by then.
  std::vector<std::uint64_t> idle;
  std::vector<std::uint64_t> total;
  std::int64_t spunBefore = 0;
};

Processors& TheProcessors() {
  static Processors processors;
  return processors;
}

// The idle and total ticks of each processor in `allowed` (their numbers), from /proc/stat;
// false when it cannot be read.
bool ReadTicks(const cpu_set_t& allowed, std::vector<std::uint64_t>& idle,
               std::vector<std::uint64_t>& total) {
  std::ifstream in("/proc/stat");
  std::string line;
  idle.clear();
  total.clear();
  while (std::getline(in, line)) {
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') {
      continue;
    }
    std::istringstream fields(line.substr(3));
    int cpu = -1;
    fields >> cpu;
    if (cpu < 0 || cpu >= CPU_SETSIZE || CPU_ISSET(static_cast<std::size_t>(cpu), &allowed) == 0) {
      continue;
    }
    std::uint64_t value = 0;
    std::uint64_t sum = 0;
    std::uint64_t idleTicks = 0;
    for (int field = 0; fields >> value; ++field) {
      sum += value;
      if (field == 3 || field == 4) {  // idle, iowait
        idleTicks += value;
      }
    }
    idle.push_back(idleTicks);
    total.push_back(sum);
  }
  return !idle.empty();
}

void Sample(Processors& p, std::int64_t now) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<std::uint64_t> idle;
  std::vector<std::uint64_t> total;
  if (::sched_getaffinity(0, sizeof(allowed), &allowed) != 0 || !ReadTicks(allowed, idle, total)) {
    p.toSpare = 1;  // not known: one spinner at a time
    p.sampledAt = now;
    return;
  }
  const std::int64_t spun = p.spun.load();
  const std::int64_t before = p.sampledAt.load();
  if (p.idle.size() == idle.size() && before != 0) {
    std::uint64_t idleTicks = 0;
    std::uint64_t totalTicks = 0;
    for (std::size_t i = 0; i < idle.size(); ++i) {
      idleTicks += idle[i] - p.idle[i];
      totalTicks += total[i] - p.total[i];
    }
    const double processors = static_cast<double>(idle.size());
    const double idleShare =
        totalTicks == 0 ? 1.0 : static_cast<double>(idleTicks) / static_cast<double>(totalTicks);
    const double spunShare =
        static_cast<double>(spun - p.spunBefore) / static_cast<double>(now - before);
    p.toSpare = idleShare * processors + spunShare;
  } else {
    p.toSpare = static_cast<double>(idle.size());
  }
  p.idle = std::move(idle);
  p.total = std::move(total);
  p.spunBefore = spun;
  p.sampledAt = now;
}

}  // namespace

double ProcessorsToSpare() {
  Processors& p = TheProcessors();
  const std::int64_t now = SteadyNanoseconds();
  if (now - p.sampledAt.load() >= std::chrono::nanoseconds(kSampleEvery).count()) {
    // One thread samples; the others take the last answer meanwhile.
    if (std::unique_lock lock(p.sampling, std::try_to_lock); lock.owns_lock()) {
      Sample(p, now);
    }
  }
  return p.toSpare.load();
}

bool BeginSpin() {
  Processors& p = TheProcessors();
  const double spare = ProcessorsToSpare();
  if (static_cast<double>(p.spinning.fetch_add(1) + 1) > spare) {
    p.spinning.fetch_sub(1);
    return false;
  }
  return true;
}

void EndSpin(std::chrono::steady_clock::duration spun) {
  Processors& p = TheProcessors();
  p.spun += std::chrono::duration_cast<std::chrono::nanoseconds>(spun).count();
  p.spinning.fetch_sub(1);
}

}  // namespace dossupport
