// How long the kill and load tests run, and how they report what they checked. A test runs for
// a few seconds by default; SOAK_SECONDS (a positive number of seconds) makes it run that long
// instead, and tools/soak.sh adds up the counts the tests print.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <string_view>

namespace recordmanager::testing {

// SOAK_SECONDS when it is a positive number, else `fallback`.
inline std::chrono::milliseconds SoakDuration(std::chrono::milliseconds fallback) {
  const char* value = std::getenv("SOAK_SECONDS");
  if (value == nullptr || *value == '\0') {
    return fallback;
  }
  char* end = nullptr;
  const double seconds = std::strtod(value, &end);
  if (*end != '\0' || !(seconds > 0) || seconds > 1e6) {
    return fallback;
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

// True when SOAK_SECONDS asks for a long run.
inline bool Soaking() {
  return SoakDuration(std::chrono::milliseconds(0)).count() > 0;
}

// The seed of a test's random moments: SOAK_SEED when set (to run a failure again), else a
// fresh one. The test names it in its failure messages.
inline std::uint64_t SoakSeed() {
  if (const char* value = std::getenv("SOAK_SEED"); value != nullptr && *value != '\0') {
    return std::strtoull(value, nullptr, 10);
  }
  return std::random_device{}() * 0x100000001ull ^ std::random_device{}();
}

// One count a test checked, as a line "soak-count: NAME VALUE" that tools/soak.sh adds up.
inline void ReportSoakCount(std::string_view name, std::uint64_t value) {
  std::cout << "soak-count: " << name << " " << value << std::endl;
}

}  // namespace recordmanager::testing
