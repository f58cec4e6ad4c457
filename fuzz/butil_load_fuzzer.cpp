// Butil -load's checks of a text from any bytes: the split into record lines, the bad lines
// and the warnings named, and the whole load into an in-memory file that already holds one
// record, saved back.
//
// Input: the text.
// Checked:
//  - ParseRecordLines takes exactly the lines of 96 bytes (LF or CR LF ended, the last one
//    perhaps not), each as the record at its place in the text, in order, passes over empty
//    lines and counts every other line as bad; it warns of exactly the records with a numeric
//    field that the viewer does not read as a number or reads outside its span, or with a
//    symbol that upper-casing changes or that has bytes outside ASCII;
//  - -load refuses the text exactly when a line is bad, or a key repeats within the text or is
//    already in the file, and then names the first 20 of those lines in line order and counts
//    the rest, and no warning; otherwise it names the first 20 lines with warnings and counts
//    the rest, and -save writes back the file's records with the text's added, in key order.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "dossupport/text_utils.h"
#include "recordmanager/butil/butil.h"
#include "recordmanager/testing/memory_engine.h"
#include "viewer/layout/record_layout.h"

namespace recordmanager {
namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "butil_load_fuzzer: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) {
    Fail(what);
  }
}

constexpr const char* kDataFile = "/fuzz/forecast.dat";
// The record the file holds before the load; its key is in the seeds.
const std::string kHeld =
    "ABC   260102001234501250304940500050005000500195006449904500005000050000"
    "001600001634001568001592";

struct Line {
  std::uint32_t number;
  std::string_view text;  // without its line end
  const char* start;
};

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t at = 0;
  std::uint32_t number = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back({++number, line, text.data() + at});
    at = end + 1;
  }
  return lines;
}

bool GoodRecord(std::string_view line) {
  return line.size() == kRecordLength;
}

bool Warned(std::string_view record) {
  for (std::size_t i = 0; i < viewer::kSymbolLength; ++i) {
    if (dossupport::UpcaseChar(record[i]) != record[i] ||
        static_cast<unsigned char>(record[i]) >= 0x80) {
      return true;
    }
  }
  for (const viewer::NumericField& numeric : viewer::kNumericFields) {
    const viewer::RecordField field = numeric.field;
    std::int32_t value = 0;
    if (!dossupport::TextToLong(dossupport::Text(record.substr(field.offset, field.width)),
                                value) ||
        (numeric.HasSpan() && (value < 0 || value > numeric.Highest()))) {
      return true;
    }
  }
  return false;
}

// A file descriptor holding `bytes`, read from its start.
int MemoryFile(std::string_view bytes) {
  const int fd = ::memfd_create("butil-load", MFD_CLOEXEC);
  if (fd < 0) {
    Fail("memfd_create failed");
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      Fail("write failed");
    }
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string Contents(int fd) {
  std::string bytes;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      return bytes;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// The line numbers a load names, in the order named, and whether it counted more.
// The line numbers a load names, in the order named, each as a bad line or a warned one, and
// whether it counted more of either.
struct Named {
  std::vector<std::uint32_t> bad;
  std::vector<std::uint32_t> warned;
  bool moreBad = false;
  bool moreWarned = false;
};
Named NamedLines(const std::string& err) {
  Named named;
  std::istringstream lines(err);
  std::string line;
  while (std::getline(lines, line)) {
    unsigned number = 0;
    int end = 0;
    if (std::sscanf(line.c_str(), "Butil: standard input line %u: %n", &number, &end) == 1) {
      (line.compare(static_cast<std::size_t>(end), 9, "warning: ") == 0 ? named.warned : named.bad)
          .push_back(number);
    } else if (line.find("more bad line") != std::string::npos) {
      named.moreBad = true;
    } else if (line.find("with warnings") != std::string::npos) {
      named.moreWarned = true;
    }
  }
  return named;
}

// The first kShownLines of `numbers`.
std::vector<std::uint32_t> Shown(const std::vector<std::uint32_t>& numbers) {
  const auto shown = std::span(numbers).first(std::min(numbers.size(), kShownLines));
  return {shown.begin(), shown.end()};
}

void CheckParse(std::string_view text, const std::vector<Line>& lines) {
  RecordLines parsed;
  ParseRecordLines(text, parsed);
  std::vector<const Record*> records;
  std::vector<std::uint32_t> numbers;
  std::vector<std::uint32_t> bad;
  std::vector<std::uint32_t> warned;
  for (const Line& line : lines) {
    if (GoodRecord(line.text)) {
      records.push_back(reinterpret_cast<const Record*>(line.start));
      numbers.push_back(line.number);
      if (Warned(line.text)) {
        warned.push_back(line.number);
      }
    } else if (!line.text.empty()) {
      bad.push_back(line.number);
    }
  }
  Check(parsed.records == records, "the records are not the good lines in place");
  Check(parsed.lines == numbers, "the records' line numbers are not theirs");
  const auto checkMessages = [](const LineMessages& messages,
                                const std::vector<std::uint32_t>& expected, const char* what) {
    Check(messages.count() == expected.size(), what);
    const std::vector<std::string> shown = messages.Shown();
    Check(shown.size() == Shown(expected).size(), what);
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const std::string prefix = "line " + std::to_string(expected[i]) + ": ";
      Check(shown[i].compare(0, prefix.size(), prefix) == 0, what);
    }
  };
  checkMessages(parsed.bad, bad, "the bad lines are other lines, or out of order");
  checkMessages(parsed.warnings, warned, "the warnings are of other lines, or out of order");
}

void CheckLoad(std::string_view text, const std::vector<Line>& lines) {
  // What the load must find: first every bad line and every line whose key came before it in
  // the text; only when there is none, every line whose key is already in the file.
  const std::string_view heldKey = std::string_view(kHeld).substr(0, kKeyLength);
  std::map<std::string_view, std::string_view> sorted;  // key to record
  std::set<std::uint32_t> refused;
  std::set<std::uint32_t> inFile;
  std::vector<std::uint32_t> warned;
  for (const Line& line : lines) {
    if (line.text.empty()) {
      continue;
    }
    if (GoodRecord(line.text) && Warned(line.text)) {
      warned.push_back(line.number);
    }
    // A bad record is refused, and so is a good one whose key came before.
    if (!GoodRecord(line.text) ||
        !sorted.emplace(line.text.substr(0, kKeyLength), line.text).second) {
      refused.insert(line.number);
    } else if (line.text.substr(0, kKeyLength) == heldKey) {
      inFile.insert(line.number);
    }
  }
  if (refused.empty()) {
    refused = inFile;
  }
  sorted.emplace(heldKey, kHeld);

  testing::MemoryEngine engine;
  Record held{};
  std::memcpy(held.data(), kHeld.data(), kRecordLength);
  engine.Put(kDataFile, {held});
  const int input = MemoryFile(text);
  const int output = MemoryFile("");
  std::ostringstream out;
  std::ostringstream err;
  const ButilContext context{
      .engine = engine, .out = out, .err = err, .input = input, .output = output};
  const std::vector<std::string> load = {"-load", "-", kDataFile};
  const int loaded = RunButil(load, context);
  const Named named = NamedLines(err.str());
  if (refused.empty()) {
    Check(loaded == 0, "a good text is refused");
    Check(named.bad.empty() && !named.moreBad, "a loaded text has bad lines named");
    Check(named.warned == Shown(warned), "the load warns of other lines than the first in order");
    Check(named.moreWarned == (warned.size() > kShownLines),
          "the rest of the lines with warnings are not counted");
    const std::vector<std::string> save = {"-save", kDataFile, "-"};
    Check(RunButil(save, context) == 0, "the loaded file cannot be saved");
    std::string expected;
    for (const auto& [key, record] : sorted) {
      expected.append(record);
      expected.push_back('\n');
    }
    Check(Contents(output) == expected, "the file saved is not its records and the text's");
  } else {
    Check(loaded == 1, "a text with bad lines is loaded");
    const std::vector<std::uint32_t> all(refused.begin(), refused.end());
    Check(named.bad == Shown(all), "the load names other lines than the first bad ones in order");
    Check(named.moreBad == (all.size() > kShownLines), "the rest of the bad lines are not counted");
    Check(named.warned.empty() && !named.moreWarned, "a refused text has warnings named");
  }
  ::close(input);
  ::close(output);
}

}  // namespace
}  // namespace recordmanager

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace recordmanager;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<Line> lines = SplitLines(text);
  CheckParse(text, lines);
  CheckLoad(text, lines);
  return 0;
}
