#include "bench/load_text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>

#include "recordmanager/testing/test_daemon.h"

namespace bench {
namespace {

namespace rm = recordmanager;
using rm::Record;

constexpr std::size_t kWeeks = 52;  // a year of weekly forecasts for every symbol

// The date `weeksBack` weeks before 2026-01-09, as YYMMDD.
std::string WeeklyDate(std::size_t weeksBack) {
  using namespace std::chrono;
  const sys_days day = sys_days{year{2026} / January / 9} - days{7 * weeksBack};
  const year_month_day date{day};
  char text[8];
  std::snprintf(text, sizeof text, "%02d%02u%02u", static_cast<int>(date.year()) % 100,
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

}  // namespace

std::vector<Record> WeeklyRecords(std::size_t count) {
  std::vector<Record> records;
  records.reserve(count);
  std::mt19937_64 random(20260109);
  std::uniform_int_distribution<int> digit(0, 9);
  const std::size_t symbols = (count + kWeeks - 1) / kWeeks;
  for (std::size_t s = 0; records.size() < count; ++s) {
    if (s >= symbols) {
      throw std::runtime_error("too few symbols");
    }
    // The last three letters are distinct for every s below 26^3 (the scattering multiplier is
    // prime to 26^3), so the symbol's last 3 to 6 letters are distinct while there are fewer
    // symbols than that; beyond, all six.
    std::string symbol = rm::testing::ScatteredSymbol(s);
    if (symbols <= 17576) {
      symbol.erase(0, s % 4);
    }
    for (std::size_t week = 0; week < kWeeks && records.size() < count; ++week) {
      Record record =
          rm::testing::MakeRecord(symbol + std::string(6 - symbol.size(), ' ') + WeeklyDate(week));
      for (std::size_t i = rm::kKeyLength; i < rm::kRecordLength; ++i) {
        record[i] = static_cast<std::uint8_t>('0' + digit(random));
      }
      records.push_back(record);
    }
  }
  std::shuffle(records.begin(), records.end(), random);
  return records;
}

void WriteRecordText(const std::string& path, const std::vector<Record>& records) {
  std::ofstream text(path, std::ios::binary);
  for (const Record& record : records) {
    text.write(reinterpret_cast<const char*>(record.data()),
               static_cast<std::streamsize>(record.size()));
    text.put('\n');
  }
  if (!text.flush()) {
    throw std::runtime_error("cannot write " + path);
  }
}

std::string WithThousands(std::size_t value) {
  const std::string digits = std::to_string(value);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) {
      text += ',';
    }
    text += digits[i];
  }
  return text;
}

}  // namespace bench
