// Writes the sample forecast records of both editions as text, one 96-character record a line,
// sorted by key. Deterministic: the same program always writes the same files.
//   sample_data OTC_FILE NYSE_AMEX_FILE
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// splitmix64: small, fast and the same on every machine.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A whole number from lo to hi, both included.
  long Between(long lo, long hi) {
    return lo + static_cast<long>(Next() % static_cast<std::uint64_t>(hi - lo + 1));
  }

 private:
  std::uint64_t state_;
};

std::string Field(long value, int width) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*ld", width, value);
  return text;
}

struct Forecast {
  std::string symbol;  // up to 6 characters
  std::string date;    // YYMMDD
  long volumeHundreds;
  long percents[6];                 // whole percent, no bias
  long changes[6];                  // thirty-seconds of a dollar, no bias
  long last, high, low, prevClose;  // thirty-seconds of a dollar
};

std::string Record(const Forecast& f) {
  std::string symbol = f.symbol;
  symbol.resize(6, ' ');
  std::string record = symbol + f.date + Field(f.volumeHundreds, 6);
  for (const long p : f.percents) {
    record += Field(p + 5000, 4);
  }
  for (const long c : f.changes) {
    record += Field(c + 50000, 5);
  }
  for (const long price : {f.last, f.high, f.low, f.prevClose}) {
    record += Field(price, 6);
  }
  if (record.size() != 96) {
    std::cerr << "bad record length for " << f.symbol << "\n";
    std::exit(1);
  }
  return record;
}

// A dollar change, in thirty-seconds, that agrees with its percent: none for no change, else
// at least one thirty-second in the percent's direction, so that a report never shows a
// change against its percent, whatever the damping and the rounding to tenths make of it.
long AgreeingChange(long percent, long change) {
  if (percent == 0) {
    return 0;
  }
  if (percent > 0) {
    return std::max(change, 1L);
  }
  return std::min(change, -1L);
}

// How a record's dollar changes are made. The chosen records that show particular figures keep
// the changes they were first written with, so their reports stay as they are shown.
enum class Changes { kAgreeing, kAsFirstWritten };

// The stored forecasts of one record: percents and the dollar changes that go with them, the
// change near percent times the last price, off by a few thirty-seconds.
void Forecasts(Random& random, Forecast& f, Changes changes) {
  for (int i = 0; i < 6; ++i) {
    const bool large = random.Between(0, 9) == 0;
    const long p = large ? random.Between(-60, 90) : random.Between(-15, 18);
    f.percents[i] = p;
    const long change = std::lround(static_cast<double>(p) * static_cast<double>(f.last) / 100.0);
    const long jittered = change + random.Between(-2, 2);
    f.changes[i] = std::clamp(
        changes == Changes::kAgreeing ? AgreeingChange(p, jittered) : jittered, -50000L, 49999L);
  }
}

Forecast Make(Random& random, const std::string& symbol, const std::string& date, long last,
              Changes changes = Changes::kAgreeing) {
  Forecast f{};
  f.symbol = symbol;
  f.date = date;
  f.last = last;
  const long swing = std::max(1L, last / 20);
  f.prevClose = std::max(1L, last + random.Between(-swing, swing));
  f.high = std::min(999999L, std::max(last, f.prevClose) + random.Between(0, swing));
  f.low = std::max(0L, std::min(last, f.prevClose) - random.Between(0, swing));
  const long magnitude = random.Between(0, 5);
  long volume = random.Between(1, 9);
  for (long i = 0; i < magnitude; ++i) {
    volume = volume * 10 + random.Between(0, 9);
  }
  f.volumeHundreds = volume;
  Forecasts(random, f, changes);
  return f;
}

// A last price, in thirty-seconds, from pennies to hundreds of dollars.
long Price(Random& random) {
  switch (random.Between(0, 19)) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
      return random.Between(1, 160);  // to $5
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
      return random.Between(160, 1600);  // to $50
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
      return random.Between(1600, 3199);  // to $99.97
    case 17:
    case 18:
      return random.Between(3200, 6400);  // $100 to $200
    default:
      return random.Between(6400, 22400);  // to $700
  }
}

std::set<std::string> Symbols(Random& random, std::size_t count, int minLength, int maxLength) {
  std::set<std::string> symbols;
  while (symbols.size() < count) {
    std::string symbol;
    const long length = random.Between(minLength, maxLength);
    for (long i = 0; i < length; ++i) {
      symbol.push_back(static_cast<char>('A' + random.Between(0, 25)));
    }
    symbols.insert(symbol);
  }
  return symbols;
}

const char* const kWeeks[] = {"930723", "930730", "930806", "930813", "930820"};

std::map<std::string, std::string> Edition(std::uint64_t seed, int minLength, int maxLength) {
  Random random(seed);
  std::map<std::string, std::string> records;
  const auto add = [&records](const Forecast& f) {
    const std::string record = Record(f);
    records[record.substr(0, 12)] = record;
  };
  for (const std::string& symbol : Symbols(random, 300, minLength, maxLength)) {
    long last = Price(random);
    const long weeks = random.Between(2, 5);
    for (long w = 5 - weeks; w < 5; ++w) {
      last = std::clamp(last + random.Between(-last / 25 - 1, last / 25 + 1), 1L, 999999L);
      add(Make(random, symbol, kWeeks[w], last));
    }
  }

  // Records that show particular figures.
  constexpr Changes kKept = Changes::kAsFirstWritten;
  Forecast example = Make(random, "ABC", "930820", 1600, kKept);  // the report's worked example
  example.volumeHundreds = 1234;
  example.high = 1634;
  example.low = 1568;
  example.prevClose = 1592;
  const long percents[] = {12, 30, -60};
  const long changes[] = {19, 64, -96};
  for (int i = 0; i < 3; ++i) {
    example.percents[i] = percents[i];
    example.changes[i] = changes[i];
  }
  add(example);
  add(Make(random, "ONEDAY", "930820", 800));                     // a single forecast date
  Forecast capped = Make(random, "DROP", "930820", 1600, kKept);  // capped negative forecasts
  capped.percents[0] = -45;
  capped.percents[1] = -60;
  capped.percents[2] = -30;
  capped.changes[0] = -720;
  capped.changes[1] = -960;
  capped.changes[2] = -480;
  add(capped);
  Forecast high = Make(random, "BIGCAP", "930820", 960000, kKept);  // a very high price: cap 5
  for (long& change : high.changes) {
    change = std::clamp(change, -49999L, 49999L);
  }
  add(high);
  add(Make(random, "PENNY", "930820", 1));             // one thirty-second of a dollar
  add(Make(random, "CENTUM", "930820", 3200, kKept));  // exactly $100: the fixed cap
  add(Make(random, "NEARLY", "930820", 3199, kKept));  // $99.96875: the last price-dependent cap
  add(Make(random, "Y2K", "991231", 2400, kKept));     // the key's text order: 991231 is later
  add(Make(random, "Y2K", "000107", 2500, kKept));     // than 000107
  return records;
}

bool Write(const std::string& path, const std::map<std::string, std::string>& records) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& entry : records) {
    out << entry.second << '\n';
  }
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: sample_data OTC_FILE NYSE_AMEX_FILE\n";
    return 2;
  }
  // OTC symbols have four or five letters, NYSE and AMEX ones one to three.
  if (!Write(argv[1], Edition(0x0F7C, 4, 5)) || !Write(argv[2], Edition(0x4A5E, 1, 3))) {
    std::cerr << "sample_data: cannot write the files\n";
    return 1;
  }
  return 0;
}
