#include "recordmanager/butil/butil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dossupport/program_version.h"
#include "recordmanager/engine/sqlite/format.h"
#include "recordmanager/engine/sqlite/sqlite_engine.h"
#include "recordmanager/testing/memory_engine.h"
#include "recordmanager/testing/test_daemon.h"
#include "viewer/forecast_record.h"
#include "viewer/testing/record_text.h"

namespace recordmanager {
namespace {

using testing::MakeRecord;

constexpr std::size_t kLineLength = kRecordLength + 1;  // a record and its line end

// A good record's text: `key`, then zeros in the fields the viewer reads as numbers and `fill`
// in the rest (the unused forecasts 4 to 6), so that records of one key can differ.
std::string Line(std::string_view key, char fill = '.') {
  const Record record = MakeRecord(key, fill);
  std::string line(record.begin(), record.end());
  line.replace(12, 30 - 12, 30 - 12, '0');  // volume, percents 1 to 3
  line.replace(42, 57 - 42, 57 - 42, '0');  // changes 1 to 3
  line.replace(72, 96 - 72, 96 - 72, '0');  // prices
  return line;
}

// `line` with `text` put at byte `offset` (counted from 0).
std::string With(std::string line, std::size_t offset, std::string_view text) {
  return line.replace(offset, text.size(), text);
}

// What a write that finds no space left says of it.
std::string DiskFull() {
  return "disk full (no space or no inodes left on the device)";
}

// What a load refused only for keys already in the file says last.
std::string ReplaceHint(const std::string& text, const std::string& data) {
  return "Butil: to replace the records of " + data + " with the text's: Butil -replace " + text +
         " " + data + "\n";
}

// Sets the time zone (TZ) for a test's lifetime.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* previous = std::getenv("TZ"); previous != nullptr) {
      previous_ = previous;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_.has_value()) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

class ButilTest : public ::testing::Test {
 protected:
  int Run(std::vector<std::string> arguments, bool showProgress = false) {
    out_.str("");
    err_.str("");
    return RunButil(arguments, {.engine = *engine_,
                                .out = out_,
                                .err = err_,
                                .input = input_,
                                .output = output_,
                                .showProgress = showProgress,
                                .outputIsTerminal = outputIsTerminal_});
  }
  std::string Usage() {
    std::ostringstream out;
    std::ostringstream err;
    RunButil(std::vector<std::string>{"--help"}, {.engine = *engine_, .out = out, .err = err});
    return out.str();
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(directory_.File(name), std::ios::binary) << text;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(directory_.File(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string File(const std::string& name) { return directory_.File(name); }
  // Runs the commands on an in-memory engine, for the logic above the engine.
  testing::MemoryEngine& UseMemoryEngine() {
    auto memory = std::make_unique<testing::MemoryEngine>();
    testing::MemoryEngine& engine = *memory;
    engine_ = std::move(memory);
    return engine;
  }

  std::unique_ptr<StorageEngine> engine_ = MakeSqliteEngine();
  testing::TemporaryDirectory directory_;
  std::ostringstream out_;
  std::ostringstream err_;
  int input_ = -1;   // what "-" reads
  int output_ = -1;  // what "-" is written to
  bool outputIsTerminal_ = false;
};

TEST_F(ButilTest, CreateLoadSaveStat) {
  ASSERT_EQ(Run({"-create", File("data")}), 0) << err_.str();
  // LF and CRLF ends, the last line without one, records in any order.
  Write("in.txt",
        Line("MSFT  260109") + "\r\n" + Line("AAPL  260109") + "\n" + Line("AAPL  260102"));
  ASSERT_EQ(Run({"-load", File("in.txt"), File("data")}), 0) << err_.str();
  EXPECT_EQ(Run({"-save", File("data"), File("out.txt")}), 0) << err_.str();
  EXPECT_EQ(Read("out.txt"), Line("AAPL  260102") + "\n" + Line("AAPL  260109") + "\n" +
                                 Line("MSFT  260109") + "\n");
  const ScopedTimeZone zone("UTC0");
  EXPECT_EQ(Run({"-stat", File("data")}), 0);
  EXPECT_TRUE(std::regex_match(
      out_.str(), std::regex("File: " + File("data") +
                             "\nFormat version: 2\nRecord length: 96 bytes\n"
                             "Key 0: offset 0, length 12 bytes, duplicates not allowed\n"
                             "Records: 3\nSymbols: 2\n"
                             "Forecast dates: 260102 to 260109 \\(the latest on 2 records\\)\n"
                             "Last update: 20[0-9-]{8} [0-9:]{8} \\+0000, a load of 3 records\n")))
      << out_.str();
}

// -stat's new lines: the symbols, the earliest and latest date in the key's text order (which
// is how the viewer takes the latest) with how many records carry the latest, and the last load
// or replacement the file notes, in local time.
TEST_F(ButilTest, StatTellsTheSymbolsTheDatesAndTheLastUpdate) {
  testing::MemoryEngine& engine = UseMemoryEngine();
  const ScopedTimeZone zone("EST5");
  struct Case {
    std::vector<std::string> keys;
    UpdateNote note;
    std::string said;  // after the record count
  };
  const Case cases[] = {
      {{},
       {},
       "Symbols: 0\nForecast dates: none\n"
       "Last update: not known (the file notes no load or replacement)\n"},
      {{"AAPL  260102", "AAPL  260109", "IBM   260109", "Y2K   000107", "Y2K   991231"},
       {.known = true, .replaced = true, .unixSeconds = 1767967385, .records = 5},
       "Symbols: 3\nForecast dates: 000107 to 991231 (the latest on 1 record)\n"
       "Last update: 2026-01-09 09:03:05 -0500, a replacement by 5 records\n"},
      {{"AAPL  260102", "AAPL  260109", "IBM   260109", "ibm   260109",
        "\x81"  // NOLINT(bugprone-suspicious-missing-comma): one key, split to end the escape
        "BC   260105"},
       {.known = true, .replaced = false, .unixSeconds = 946684799, .records = 1},
       "Symbols: 4\nForecast dates: 260102 to 260109 (the latest on 3 records)\n"
       "Last update: 1999-12-31 18:59:59 -0500, a load of 1 record\n"},
      {{"ABC   26010\x80"},
       {.known = true, .replaced = false, .unixSeconds = 0, .records = 0},
       "Symbols: 1\nForecast dates: 26010? to 26010? (the latest on 1 record)\n"
       "Last update: 1969-12-31 19:00:00 -0500, a load of 0 records\n"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string path = File("data-" + std::to_string(i));
    std::vector<Record> records;
    for (const std::string& key : c.keys) {
      records.push_back(MakeRecord(key));
    }
    engine.Put(path, records);
    if (c.note.known) {
      engine.SetLastUpdate(path, c.note);
    }
    EXPECT_EQ(Run({"-stat", path}), 0) << err_.str();
    EXPECT_EQ(out_.str(), "File: " + path +
                              "\nFormat version: 2\nRecord length: 96 bytes\n"
                              "Key 0: offset 0, length 12 bytes, duplicates not allowed\n"
                              "Records: " +
                              std::to_string(c.keys.size()) + "\n" + c.said);
    EXPECT_EQ(err_.str(), "");
  }
  // A record that cannot be read: what the count tells, then why the rest cannot be told.
  const std::string damaged = File("damaged");
  engine.Put(damaged, {MakeRecord("AAPL  260109")});
  Key key{};
  std::copy_n(MakeRecord("KO    260109").begin(), kKeyLength, key.begin());
  engine.Damage(damaged, key, MakeRecord("MSFT  260109"));
  EXPECT_EQ(Run({"-stat", damaged}), 1);
  EXPECT_EQ(out_.str(), "File: " + damaged +
                            "\nFormat version: 2\nRecord length: 96 bytes\n"
                            "Key 0: offset 0, length 12 bytes, duplicates not allowed\n"
                            "Records: 2\n");
  EXPECT_EQ(err_.str(),
            "Butil: cannot read the records of " + damaged + ": file is corrupt (status 32)\n");
}

// Help and version on standard output, and no line of the help wider than 79 columns.
TEST_F(ButilTest, HelpAndVersion) {
  for (const char* option : {"-h", "--help"}) {
    EXPECT_EQ(Run({option}), 0) << option;
    EXPECT_EQ(err_.str(), "");
    EXPECT_EQ(out_.str().rfind("Usage: Butil COMMAND\n", 0), 0u) << out_.str();
    EXPECT_NE(out_.str().find("  -load TEXTFILE DATAFILE "), std::string::npos);
    EXPECT_NE(out_.str().find("\n  -replace TEXTFILE DATAFILE\n"), std::string::npos);
    EXPECT_NE(out_.str().find("  -check DATAFILE "), std::string::npos);
    std::istringstream lines(out_.str());
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(line.size(), 79u) << line;
    }
  }
  EXPECT_EQ(Run({"--version"}), 0);
  EXPECT_EQ(out_.str(), dossupport::VersionText("Butil"));
  EXPECT_EQ(out_.str().rfind("Butil " + std::string(dossupport::kProgramVersion) + "\n", 0), 0u);
}

// Every way a command fails, with its whole message and exit code; none changes the file.
TEST_F(ButilTest, BadInputIsRefusedAndChangesNothing) {
  ASSERT_EQ(Run({"-create", File("data")}), 0);
  Write("first.txt", Line("AAPL  260109") + "\n");
  ASSERT_EQ(Run({"-load", File("first.txt"), File("data")}), 0);
  const std::string ibm = Line("IBM   260109");
  Write("short.txt", ibm + "\n" + Line("IBM   260102").substr(1) + "\n");
  Write("long.txt", ibm + "x\n");
  Write("dup-text.txt", ibm + "\n" + Line("IBM   260102") + "\n" + Line("IBM   260109", '+') +
                            "\n" + Line("IBM   260109", '-') + "\n");
  Write("dup-file.txt", ibm + "\n" + Line("AAPL  260109") + "\n");
  // Odd fields are stored with a warning, but not in a text refused for a line of 97 bytes.
  Write("odd-and-long.txt",
        With(Line("IBM   260102"), 72, "00X600") + "\n" + Line("IBM   26010\xff") + "x\n");
  Write("not-a-file", "x");
  ASSERT_EQ(::mkdir(File("dir").c_str(), 0700), 0);
  Write("dir/in.txt", ibm + "\n");
  const std::string d = File("data");
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    std::string errors;  // the whole of standard error
  };
  const std::string usage = Usage();
  const Case cases[] = {
      {{"-load", File("short.txt"), d},
       1,
       "Butil: " + File("short.txt") + " line 2: record is 95 bytes, not 96\n"},
      {{"-load", File("long.txt"), d},
       1,
       "Butil: " + File("long.txt") + " line 1: record is 97 bytes, not 96\n"},
      {{"-load", File("dup-text.txt"), d},
       1,
       "Butil: " + File("dup-text.txt") +
           " line 3: duplicate key \"IBM   260109\" (also on line 1)\n"
           "Butil: " +
           File("dup-text.txt") + " line 4: duplicate key \"IBM   260109\" (also on line 1)\n"},
      {{"-load", File("dup-file.txt"), d},
       1,
       "Butil: " + File("dup-file.txt") + " line 2: duplicate key \"AAPL  260109\" already in " +
           d + "\n" + ReplaceHint(File("dup-file.txt"), d)},
      {{"-load", File("odd-and-long.txt"), d},
       1,
       "Butil: " + File("odd-and-long.txt") + " line 2: record is 97 bytes, not 96\n"},
      {{"-load", File("missing.txt"), d},
       1,
       "Butil: cannot read " + File("missing.txt") + ": No such file or directory\n"},
      {{"-load", File("dir"), d}, 1, "Butil: cannot read " + File("dir") + ": Is a directory\n"},
      {{"-load", File("first.txt"), File("missing")},
       1,
       "Butil: cannot open " + File("missing") + ": file not found (status 12)\n"},
      {{"-load", File("first.txt"), File("not-a-file")},
       1,
       "Butil: cannot open " + File("not-a-file") + ": not a forecast file (status 30)\n"},
      {{"-load", File("first.txt"), File("dir")},
       1,
       "Butil: cannot open " + File("dir") + ": it is a directory\n"},
      {{"-create", d}, 1, "Butil: cannot create " + d + ": file already exists (status 35)\n"},
      {{"-create", File("dir")},
       1,
       "Butil: cannot create " + File("dir") + ": it is a directory\n"},
      {{"-create", File("nowhere/data")},
       1,
       "Butil: cannot create " + File("nowhere/data") + ": directory " + File("nowhere") +
           " does not exist\n"},
      {{"-create", File("not-a-file/data")},
       1,
       "Butil: cannot create " + File("not-a-file/data") + ": " + File("not-a-file") +
           " is not a directory\n"},
      {{"-save", File("missing"), File("out.txt")},
       1,
       "Butil: cannot open " + File("missing") + ": file not found (status 12)\n"},
      {{"-save", File("dir"), File("out.txt")},
       1,
       "Butil: cannot open " + File("dir") + ": it is a directory\n"},
      {{"-save", d, File("nowhere/out.txt")},
       1,
       "Butil: cannot write " + File("nowhere/out.txt") + ": No such file or directory\n"},
      {{"-save", d, File("dir")}, 1, "Butil: cannot write " + File("dir") + ": Is a directory\n"},
      {{"-stat", File("not-a-file")},
       1,
       "Butil: cannot read " + File("not-a-file") + ": not a forecast file (status 30)\n"},
      {{"-stat", File("dir")}, 1, "Butil: cannot read " + File("dir") + ": it is a directory\n"},
      {{}, 2, "Butil: no command given\n" + usage},
      {{"-frobnicate"}, 2, "Butil: unknown command \"-frobnicate\"\n" + usage},
      {{"load", File("first.txt"), d}, 2, "Butil: unknown command \"load\"\n" + usage},
      {{"-load"}, 2, "Butil: -load: missing TEXTFILE\n" + usage},
      {{"-load", File("first.txt")}, 2, "Butil: -load: missing DATAFILE\n" + usage},
      {{"-save", d}, 2, "Butil: -save: missing TEXTFILE\n" + usage},
      {{"-create"}, 2, "Butil: -create: missing DATAFILE\n" + usage},
      {{"-create", "-"},
       2,
       "Butil: -create: a DATAFILE of - is no file (only a TEXTFILE can be a stream)\n" + usage},
      {{"-stat", d, "extra"}, 2, "Butil: -stat: unexpected argument \"extra\"\n" + usage},
      {{"-load", File("first.txt"), d, "x", "y"},
       2,
       "Butil: -load: unexpected argument \"x\"\n" + usage},
      {{"-stop", "now"}, 2, "Butil: -stop: unexpected argument \"now\"\n" + usage},
      {{"--help", "-load"}, 2, "Butil: --help: unexpected argument \"-load\"\n" + usage},
      {{"--version", "x"}, 2, "Butil: --version: unexpected argument \"x\"\n" + usage},
  };
  for (const Case& c : cases) {
    const std::string& command = c.arguments.empty() ? "" : c.arguments.back();
    EXPECT_EQ(Run(c.arguments), c.exitCode) << command;
    EXPECT_EQ(err_.str(), c.errors);
    EXPECT_EQ(out_.str(), "");
    ASSERT_EQ(Run({"-save", d, File("after.txt")}), 0);
    EXPECT_EQ(Read("after.txt"), Line("AAPL  260109") + "\n") << command;
  }
  EXPECT_EQ(Read("not-a-file"), "x");
  EXPECT_EQ(Read("dir/in.txt"), ibm + "\n");
}

// Up to 20 bad lines are named, in line order whatever their kind and whenever they are found
// (a repeated key shows only once the text is sorted), and the rest are counted.
TEST_F(ButilTest, ALoadNamesTwentyBadLinesAndCountsTheRest) {
  ASSERT_EQ(Run({"-create", File("data")}), 0);
  // Line 1 and every odd line are good; every even line is bad, line 40 by repeating line 1's key.
  std::vector<std::string> lines = {Line("GOOD  260109")};
  std::vector<std::string> messages;  // the bad lines' messages, in line order
  for (std::size_t number = 2; number <= 61; ++number) {
    char key[16];
    std::snprintf(key, sizeof(key), "K%05zu260109", number);
    const std::string at = "Butil: " + File("in.txt") + " line " + std::to_string(number) + ": ";
    if (number % 2 == 1) {
      lines.push_back(Line(key));
    } else if (number == 40) {
      lines.push_back(Line("GOOD  260109", '+'));
      messages.push_back(at + "duplicate key \"GOOD  260109\" (also on line 1)\n");
    } else if (number % 4 == 0) {
      lines.push_back(Line(key).substr(0, 10));
      messages.push_back(at + "record is 10 bytes, not 96\n");
    } else {
      lines.push_back(Line(key) + "x");
      messages.push_back(at + "record is 97 bytes, not 96\n");
    }
  }
  const auto textOf = [&](std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      text += lines[i] + "\n";
    }
    return text;
  };
  const auto first = [&](std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      text += messages[i];
    }
    return text;
  };
  Write("in.txt", textOf(61));
  EXPECT_EQ(Run({"-load", File("in.txt"), File("data")}), 1);
  EXPECT_EQ(err_.str(), first(20) + "Butil: " + File("in.txt") + ": 10 more bad lines\n");
  Write("in.txt", textOf(43));
  EXPECT_EQ(Run({"-load", File("in.txt"), File("data")}), 1);
  EXPECT_EQ(err_.str(), first(20) + "Butil: " + File("in.txt") + ": 1 more bad line\n");
  Write("in.txt", textOf(41));
  EXPECT_EQ(Run({"-load", File("in.txt"), File("data")}), 1);
  EXPECT_EQ(err_.str(), first(20));
  ASSERT_EQ(Run({"-stat", File("data")}), 0);
  EXPECT_NE(out_.str().find("Records: 0\n"), std::string::npos);
}

// Keys already in the file are all named, each at its line, when the text is good otherwise.
TEST_F(ButilTest, EveryKeyAlreadyInTheFileIsNamed) {
  const std::string data = File("data");
  testing::MakeForecastFile(data, {MakeRecord("AAPL  260109"), MakeRecord("IBM   260102"),
                                   MakeRecord("MSFT  260109"), MakeRecord("ZZZZ  260109")});
  Write("in.txt", Line("MSFT  260109") + "\n" + Line("IBM   260101") + "\n" + Line("AAPL  260109") +
                      "\n" + Line("NEW   260109") + "\n");
  EXPECT_EQ(Run({"-load", File("in.txt"), data}), 1);
  EXPECT_EQ(err_.str(), "Butil: " + File("in.txt") +
                            " line 1: duplicate key \"MSFT  260109\" already in " + data +
                            "\nButil: " + File("in.txt") +
                            " line 3: duplicate key \"AAPL  260109\" already in " + data + "\n" +
                            ReplaceHint(File("in.txt"), data));
  ASSERT_EQ(Run({"-stat", data}), 0);
  EXPECT_NE(out_.str().find("Records: 4\n"), std::string::npos);
}

// Every field loads; a numeric field gets a warning exactly when the viewer does not read it as
// a number (decimal or "$" hexadecimal, blanks before and after, a sign; not an empty field, a
// blank inside, a lone sign or "$", any other character) or reads one outside its field's span.
// The forecasts 4 to 6, which the viewer never reads, are not checked.
TEST_F(ButilTest, NumericFieldsAreWarnedWhenTheViewerDoesNotReadThemAsNumbers) {
  struct Case {
    std::size_t offset;
    std::string text;
    bool warned;
  };
  const Case cases[] = {
      {72, "001600", false}, {72, "  1600", false}, {72, "1600  ", false}, {72, " 1600 ", false},
      {72, "-00001", true},  {72, "+1600 ", false}, {72, "$640  ", false}, {72, "-$ff  ", true},
      {72, "000000", false}, {72, "00X600", true},  {72, "      ", true},  {72, "16 00 ", true},
      {72, "+     ", true},  {72, "-     ", true},  {72, "$     ", true},  {72, "0x10  ", true},
      {72, "1600\t ", true}, {72, "\t1600 ", true}, {72, "1.5   ", true},  {72, "$G    ", true},
      {6, "9308XX", true},   {6, "930806", false},  {12, "12 4  ", true},  {18, "50-0", true},
      {26, "5000", false},   {26, "500O", true},    {42, "5000x", true},   {52, "49999", false},
      {78, "$F423F", false}, {84, "1e3   ", true},  {90, "     1", false}, {90, "1     ", false},
      {30, "XXXX", false},   {38, "????", false},   {57, "xxxxx", false},  {67, "  -  ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("bytes from " + std::to_string(c.offset) + ": \"" + c.text + "\"");
    RecordLines parsed;
    const std::string line = With(Line("ABC   260109"), c.offset, c.text);
    const std::string text = line + "\n";  // the records point into it
    ParseRecordLines(text, parsed);
    ASSERT_EQ(parsed.records.size(), 1u);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(parsed.records[0]->data()), 96), line);
    EXPECT_EQ(parsed.bad.count(), 0u);
    EXPECT_EQ(parsed.warnings.count(), c.warned ? 1u : 0u);
  }
}

// A record the viewer can show is stored as it is. A numeric field that is not a number (the
// viewer takes it as the position where its reading stopped), a number outside its field's span
// and a symbol that no typed one can match each get a warning with the line, the field, its text
// and what the viewer takes it as. Empty lines are passed over, and still counted.
TEST_F(ButilTest, OddRecordsLoadWithWarnings) {
  UseMemoryEngine();
  const std::string data = File("data");
  ASSERT_EQ(Run({"-create", data}), 0);
  using Fields = viewer::ForecastFields;
  struct Case {
    std::size_t offset;
    std::string text;
    std::int32_t Fields::*field;  // the field as the viewer decodes it (none for a symbol)
    std::int32_t value;
    std::string warning;  // none when empty
  };
  const std::string notANumber = " is not a number: the viewer takes it as ";
  const Case cases[] = {
      {12, "+     ", &Fields::volumeHundreds, 2,
       "volumeHundreds \"+     \" (bytes 13-18)" + notANumber + "2"},
      {18, "    ", &Fields::percent1, 1, "percent1 \"    \" (bytes 19-22)" + notANumber + "1"},
      {72, "12 4  ", &Fields::lastPrice, 3,
       "lastPrice \"12 4  \" (bytes 73-78)" + notANumber + "3"},
      {6, "9308XX", &Fields::forecastDate, 5,
       "forecastDate \"9308XX\" (bytes 7-12)" + notANumber + "5"},
      {42, "5000x", &Fields::change1, 5, "change1 \"5000x\" (bytes 43-47)" + notANumber + "5"},
      {84, "-     ", &Fields::lowPrice, 2, "lowPrice \"-     \" (bytes 85-90)" + notANumber + "2"},
      {90, "\t1600 ", &Fields::prevClosePrice, 1,
       "prevClosePrice \"?1600 \" (bytes 91-96)" + notANumber + "1"},
      {78, "0x10  ", &Fields::highPrice, 2,
       "highPrice \"0x10  \" (bytes 79-84)" + notANumber + "2"},
      {72, "-00001", &Fields::lastPrice, -1,
       "lastPrice \"-00001\" (bytes 73-78) is -1, outside 0 to 999999"},
      {78, "$F4240", &Fields::highPrice, 1000000,
       "highPrice \"$F4240\" (bytes 79-84) is 1000000, outside 0 to 999999"},
      {22, "-001", &Fields::percent2, -1,
       "percent2 \"-001\" (bytes 23-26) is -1, outside 0 to 9999 (-5000 to +4999 percent)"},
      {47, "-0001", &Fields::change2, -1,
       "change2 \"-0001\" (bytes 48-52) is -1, outside 0 to 99999 (-50000 to +49999 "
       "thirty-seconds of a dollar)"},
      {0, "abc   ", nullptr, 0,
       "symbol \"abc   \" (bytes 1-6) has lower-case letters, which no typed symbol has"},
      {0,
       "\x81"
       "BC   ",
       nullptr, 0,
       "symbol \"?BC   \" (bytes 1-6) has lower-case letters, which no typed symbol has"},
      // Near misses: the ends of each span, hexadecimal within it, capitals and signs.
      {26, "$FFF", &Fields::percent3, 4095, ""},
      {18, "9999", &Fields::percent1, 9999, ""},
      {22, "0000", &Fields::percent2, 0, ""},
      {52, "$FFFF", &Fields::change3, 65535, ""},
      {90, "999999", &Fields::prevClosePrice, 999999, ""},
      {78, "$F423F", &Fields::highPrice, 999999, ""},
      {84, "    +0", &Fields::lowPrice, 0, ""},
      {0, "A-B.C ", nullptr, 0, ""},
      // Bytes outside ASCII that are no lower-case letters: few terminals type them.
      {0,
       "\x8e"
       "BC   ",
       nullptr, 0,
       "symbol \"?BC   \" (bytes 1-6) has bytes outside ASCII (shown as ?), which few terminals "
       "let a user type"},
  };
  std::string text;
  std::string warnings;
  std::vector<std::string> lines;
  std::uint32_t number = 0;
  const auto add = [&](const std::string& line, const std::string& warning) {
    text += line + "\n";
    lines.push_back(line);
    ++number;
    if (!warning.empty()) {
      warnings += "Butil: " + File("in.txt") + " line " + std::to_string(number) +
                  ": warning: " + warning + "\n";
    }
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    char key[40];
    std::snprintf(key, sizeof(key), "S%02zu   260109", i);
    add(With(Line(key), cases[i].offset, cases[i].text), cases[i].warning);
    if (i == 2) {
      text += "\r\n";  // an empty line
      ++number;
    }
  }
  // Several on one line, in the record's order.
  add(With(With(Line("two   260109"), 90, "1 2345"), 12, "      "),
      "symbol \"two   \" (bytes 1-6) has lower-case letters, which no typed symbol has; "
      "volumeHundreds \"      \" (bytes 13-18)" +
          notANumber + "1; prevClosePrice \"1 2345\" (bytes 91-96)" + notANumber + "2");
  Write("in.txt", text + "\n");
  EXPECT_EQ(Run({"-load", File("in.txt"), data}), 0);
  EXPECT_EQ(err_.str(), warnings);
  EXPECT_EQ(out_.str(), "Loaded " + std::to_string(lines.size()) + " records into " + data + "\n");

  // Every record is stored as it was written, and the viewer reads the value the warning gave.
  std::unique_ptr<StorageFile> file;
  ASSERT_EQ(engine_->Open(data, OpenMode::kReadOnlyUse, file).status, kStatusSuccess);
  std::map<std::string, std::string> stored;
  ASSERT_EQ(file->Scan([&](const Record& record) {
    const std::string bytes(record.begin(), record.end());
    stored[bytes.substr(0, kKeyLength)] = bytes;
    return true;
  }),
            kStatusSuccess);
  ASSERT_EQ(stored.size(), lines.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(lines[i]);
    ASSERT_EQ(stored[lines[i].substr(0, kKeyLength)], lines[i]);
    if (cases[i].field != nullptr) {
      EXPECT_EQ(viewer::DecodeForecastRecord(viewer::MakeForecastRecord(lines[i])).*cases[i].field,
                cases[i].value);
    }
  }
}

// Up to 20 lines with warnings are named, in line order, and the rest counted; every record loads.
TEST_F(ButilTest, ALoadNamesTwentyWarnedLinesAndCountsTheRest) {
  UseMemoryEngine();
  for (const std::size_t count : {20u, 21u, 25u}) {
    const std::string data = File("data-" + std::to_string(count));
    ASSERT_EQ(Run({"-create", data}), 0);
    std::string text = Line("GOOD  260109") + "\n";
    std::string named;
    for (std::size_t i = 0; i < count; ++i) {
      char symbol[24];
      std::snprintf(symbol, sizeof(symbol), "k%05zu", i);
      text += Line(symbol + std::string("260109")) + "\n";
      if (i < 20) {
        named += "Butil: " + File("in.txt") + " line " + std::to_string(i + 2) +
                 ": warning: symbol \"" + symbol +
                 "\" (bytes 1-6) has lower-case letters, which no typed symbol has\n";
      }
    }
    Write("in.txt", text);
    EXPECT_EQ(Run({"-load", File("in.txt"), data}), 0);
    EXPECT_EQ(err_.str(),
              named + (count == 21   ? "Butil: " + File("in.txt") + ": 1 more line with warnings\n"
                       : count == 25 ? "Butil: " + File("in.txt") + ": 5 more lines with warnings\n"
                                     : ""));
    EXPECT_EQ(out_.str(), "Loaded " + std::to_string(count + 1) + " records into " + data + "\n");
  }
}

// All the sample data loads.
TEST_F(ButilTest, TheSampleDataLoads) {
  for (const char* name : {"otc_forecasts.txt", "nyse_amex_forecasts.txt"}) {
    const std::string data = File(std::string(name) + ".data");
    ASSERT_EQ(Run({"-create", data}), 0);
    EXPECT_EQ(Run({"-load", std::string(PROJECT_SOURCE_DIR) + "/data/" + name, data}), 0)
        << err_.str();
    EXPECT_EQ(err_.str(), "");
  }
}

TEST(ParseRecordLinesTest, LineEndsAndLengths) {
  const std::string a = Line("AAPL  260109", 'a');
  const std::string b = Line("IBM   260109", 'b');
  const std::string m = Line("MSFT  260109", 'm');
  std::string inner = a;
  inner[60] = '\r';  // only a CR at the end of a line belongs to its end
  struct Case {
    std::string text;
    std::vector<std::string> records;  // the records found, and
    std::vector<std::uint32_t> lines;  // their lines, and
    std::vector<std::string> bad;      // the bad lines
  };
  const Case cases[] = {
      {"", {}, {}, {}},
      {a, {a}, {1}, {}},
      {a + "\n", {a}, {1}, {}},
      {a + "\r\n", {a}, {1}, {}},
      {a + "\r", {a}, {1}, {}},
      {a + "\n" + b + "\r\n" + m, {a, b, m}, {1, 2, 3}, {}},
      {a + "\r\n" + b + "\n" + m + "\r\n", {a, b, m}, {1, 2, 3}, {}},
      {inner + "\n", {inner}, {1}, {}},
      // Empty lines are no records and no bad lines, but they count.
      {"\n", {}, {}, {}},
      {"\r\n", {}, {}, {}},
      {a + "\n\n", {a}, {1}, {}},
      {a + "\n\r", {a}, {1}, {}},
      {"\n\r\n" + a + "\n\n" + b + "\n\n\n", {a, b}, {3, 5}, {}},
      {a + "\n \n", {a}, {1}, {"line 2: record is 1 byte, not 96"}},
      {a + "\r\r\n", {}, {}, {"line 1: record is 97 bytes, not 96"}},
      {a + "\n" + b.substr(1), {a}, {1}, {"line 2: record is 95 bytes, not 96"}},
      {a + "\n" + b + "x", {a}, {1}, {"line 2: record is 97 bytes, not 96"}},
      {"x\n" + a + "\n" + b + "\n" + m.substr(0, 10) + "\n" + m,
       {a, b, m},
       {2, 3, 5},
       {"line 1: record is 1 byte, not 96", "line 4: record is 10 bytes, not 96"}},
  };
  for (const Case& c : cases) {
    RecordLines parsed;
    ParseRecordLines(c.text, parsed);
    std::vector<std::string> found;
    for (const Record* record : parsed.records) {
      found.emplace_back(record->begin(), record->end());
    }
    EXPECT_EQ(found, c.records) << c.text;
    EXPECT_EQ(parsed.lines, c.lines) << c.text;
    EXPECT_EQ(parsed.bad.Shown(), c.bad) << c.text;
    EXPECT_EQ(parsed.bad.count(), c.bad.size()) << c.text;
    EXPECT_EQ(parsed.warnings.count(), 0u) << c.text;
  }
}

// A text that is not a regular file (a pipe) is read rather than mapped; an empty file adds
// nothing.
TEST_F(ButilTest, LoadsFromAPipeAndFromAnEmptyFile) {
  ASSERT_EQ(Run({"-create", File("data")}), 0);
  const std::string pipe = File("pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // More than the first buffer a pipe's text is read into.
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    char key[16];
    std::snprintf(key, sizeof(key), "P%05d260109", 999 - i);
    text += Line(key, static_cast<char>('a' + i % 26)) + (i % 2 == 0 ? "\n" : "\r\n");
  }
  std::thread writer([&] { std::ofstream(pipe, std::ios::binary) << text; });
  const int loaded = Run({"-load", pipe, File("data")});
  writer.join();
  ASSERT_EQ(loaded, 0) << err_.str();
  EXPECT_EQ(out_.str(), "Loaded 1000 records into " + File("data") + "\n");
  Write("empty.txt", "");
  ASSERT_EQ(Run({"-load", File("empty.txt"), File("data")}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "Loaded 0 records into " + File("data") + "\n");
  ASSERT_EQ(Run({"-save", File("data"), File("out.txt")}), 0);
  std::string sorted;
  for (int i = 0; i < 1000; ++i) {
    char key[16];
    std::snprintf(key, sizeof(key), "P%05d260109", i);
    sorted += Line(key, static_cast<char>('a' + (999 - i) % 26)) + "\n";
  }
  EXPECT_EQ(Read("out.txt"), sorted);
  EXPECT_NE(Run({"-load", directory_.path(), File("data")}), 0);
  EXPECT_EQ(err_.str(), "Butil: cannot read " + directory_.path() + ": Is a directory\n");
}

// A TEXTFILE of "-" is standard input for -load (a pipe read whole, or a file mapped) and
// standard output for -save, which then holds the records alone.
TEST_F(ButilTest, DashIsStandardInputAndOutput) {
  ASSERT_EQ(Run({"-create", File("data")}), 0);
  const std::string text = Line("MSFT  260109") + "\n" + Line("AAPL  260109") + "\r\n";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
  });
  input_ = fds[0];
  const int loaded = Run({"-load", "-", File("data")});
  writer.join();
  ::close(fds[0]);
  ASSERT_EQ(loaded, 0) << err_.str();
  EXPECT_EQ(out_.str(), "Loaded 2 records into " + File("data") + "\n");

  Write("more.txt", Line("IBM   260109") + "\n");
  input_ = ::open(File("more.txt").c_str(), O_RDONLY);
  ASSERT_GE(input_, 0);
  EXPECT_EQ(Run({"-load", "-", File("data")}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "Loaded 1 record into " + File("data") + "\n");
  ::close(input_);

  Write("bad.txt", Line("IBM   260102") + "x\n");
  input_ = ::open(File("bad.txt").c_str(), O_RDONLY);
  EXPECT_EQ(Run({"-load", "-", File("data")}), 1);
  EXPECT_EQ(err_.str(), "Butil: standard input line 1: record is 97 bytes, not 96\n");
  ::close(input_);

  output_ = ::open(File("saved.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(output_, 0);
  EXPECT_EQ(Run({"-save", File("data"), "-"}), 0) << err_.str();
  ::close(output_);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(Read("saved.txt"), Line("AAPL  260109") + "\n" + Line("IBM   260109") + "\n" +
                                   Line("MSFT  260109") + "\n");
  struct stat info {};
  EXPECT_NE(::stat(File("-").c_str(), &info), 0);  // no file named "-" either way

  output_ = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(output_, 0);
  EXPECT_EQ(Run({"-save", File("data"), "-"}), 1);
  EXPECT_EQ(err_.str(), "Butil: cannot write standard output: " + DiskFull() + "\n");
  ::close(output_);
}

// Standard input redirected from a file that was read in part before Butil started (by a script
// that took its first line, say) is the text from where it stands: the lines read before are not
// loaded.
TEST_F(ButilTest, StandardInputReadPartWayIsLoadedFromWhereItStands) {
  ASSERT_EQ(Run({"-create", File("data")}), 0);
  Write("in.txt", Line("AAPL  260109") + "\n" + Line("MSFT  260109") + "\n");
  input_ = ::open(File("in.txt").c_str(), O_RDONLY);
  ASSERT_GE(input_, 0);
  const auto firstLine = static_cast<off_t>(kRecordLength + 1);
  ASSERT_EQ(::lseek(input_, firstLine, SEEK_SET), firstLine);
  EXPECT_EQ(Run({"-load", "-", File("data")}), 0) << err_.str();
  ::close(input_);
  EXPECT_EQ(out_.str(), "Loaded 1 record into " + File("data") + "\n");
  ASSERT_EQ(Run({"-save", File("data"), File("saved.txt")}), 0) << err_.str();
  EXPECT_EQ(Read("saved.txt"), Line("MSFT  260109") + "\n");
}

// -stop tells a person at a terminal that the unload waits for other programs, and says nothing
// otherwise (the viewer runs it on its own screen).
TEST_F(ButilTest, StopSaysOnATerminalWhenTheUnloadWaits) {
  testing::TestDaemon daemon;
  std::vector<std::unique_ptr<testing::Caller>> viewers;
  const auto open = [&] {
    viewers.push_back(std::make_unique<testing::Caller>());
    ASSERT_TRUE(viewers.back()->session.Connect());
    // A call, so that the daemon has taken the session on before -stop counts them.
    ASSERT_EQ(viewers.back()->Find("AAPL  260109"), kStatusFileNotOpen);
  };
  struct Case {
    std::size_t viewers;
    bool terminal;
    std::string said;
  };
  const Case cases[] = {
      {1, false, ""},
      {1, true, "The record manager unloads once the other program using it ends\n"},
      {2, true, "The record manager unloads once the 2 other programs using it end\n"},
      {3, false, ""},
  };
  for (const Case& c : cases) {
    while (viewers.size() < c.viewers) {
      open();
    }
    outputIsTerminal_ = c.terminal;
    EXPECT_EQ(Run({"-stop"}), 0) << err_.str();
    EXPECT_EQ(out_.str(), c.said);
    EXPECT_EQ(err_.str(), "");
    EXPECT_FALSE(daemon.Unloaded());
  }
  // A -stop told its session ended is no longer counted by the next one, however soon it comes.
  outputIsTerminal_ = true;
  for (int again = 0; again < 200 && !HasFailure(); ++again) {
    EXPECT_EQ(Run({"-stop"}), 0) << err_.str();
    EXPECT_EQ(out_.str(), "The record manager unloads once the 3 other programs using it end\n");
  }
  viewers.clear();
  EXPECT_TRUE(daemon.WaitUntilUnloaded());
  EXPECT_EQ(Run({"-stop"}), 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "Butil: the record manager is not loaded\n");
}

// The keys are sorted one byte at a time: keys that differ in any one byte alone are told apart,
// high bytes sort after low ones, and every repeated key is named, with the line that repeats
// it and the earlier line. (The date, bytes 6 to 11, must be digits: a digit stands in there for
// each letter, and 9 for the high byte.)
TEST_F(ButilTest, DuplicateKeysInTheTextNameBothLines) {
  ASSERT_EQ(Run({"-create", File("data")}), 0);
  const auto keyWith = [](std::size_t position, char byte) {
    std::string key = "MMMMMM555555";
    key[position] = position < 6     ? byte
                    : byte == '\xc3' ? '9'
                                     : static_cast<char>(byte - 'A' + '1');
    return key;
  };
  const auto printable = [](std::string key) {
    for (char& c : key) {
      c = static_cast<unsigned char>(c) >= 0x7f ? '?' : c;
    }
    return key;
  };
  for (std::size_t position = 0; position < kKeyLength; ++position) {
    SCOPED_TRACE("key byte " + std::to_string(position));
    const std::string text = Line(keyWith(position, 'C')) + "\n" + Line(keyWith(position, 'A')) +
                             "\n" + Line(keyWith(position, '\xc3')) + "\n" +
                             Line(keyWith(position, 'B')) + "\n" + Line(keyWith(position, 'A')) +
                             "\n" + Line(keyWith(position, '\xc3')) + "\n";
    Write("dup.txt", text);
    EXPECT_EQ(Run({"-load", File("dup.txt"), File("data")}), 1);
    EXPECT_EQ(err_.str(),
              "Butil: " + File("dup.txt") + " line 5: duplicate key \"" + keyWith(position, 'A') +
                  "\" (also on line 2)\nButil: " + File("dup.txt") + " line 6: duplicate key \"" +
                  printable(keyWith(position, '\xc3')) + "\" (also on line 3)\n");
    // Without the repeats the same keys load, in key order.
    Write("distinct.txt", text.substr(0, 4 * kLineLength));
    const std::string data = File("distinct-" + std::to_string(position));
    ASSERT_EQ(Run({"-create", data}), 0);
    ASSERT_EQ(Run({"-load", File("distinct.txt"), data}), 0) << err_.str();
    ASSERT_EQ(Run({"-save", data, File("out.txt")}), 0);
    EXPECT_EQ(Read("out.txt"), Line(keyWith(position, 'A')) + "\n" + Line(keyWith(position, 'B')) +
                                   "\n" + Line(keyWith(position, 'C')) + "\n" +
                                   Line(keyWith(position, '\xc3')) + "\n");
    // Only high bytes repeated: named as printed.
    Write("high.txt", text.substr(2 * kLineLength));
    EXPECT_EQ(Run({"-load", File("high.txt"), File("data")}), 1);
    EXPECT_NE(err_.str().find("line 4: duplicate key \"" + printable(keyWith(position, '\xc3')) +
                              "\" (also on line 1)"),
              std::string::npos)
        << err_.str();
  }
  // A key three times: the second and the third name the first.
  Write("three.txt", Line("IBM   260109") + "\n" + Line("AAPL  260109") + "\n" +
                         Line("IBM   260109", '+') + "\n" + Line("IBM   260109", '-') + "\n");
  EXPECT_EQ(Run({"-load", File("three.txt"), File("data")}), 1);
  EXPECT_EQ(err_.str(), "Butil: " + File("three.txt") +
                            " line 3: duplicate key \"IBM   260109\" (also on line 1)\nButil: " +
                            File("three.txt") +
                            " line 4: duplicate key \"IBM   260109\" (also on line 1)\n");
  ASSERT_EQ(Run({"-save", File("data"), File("after.txt")}), 0);
  EXPECT_EQ(Read("after.txt"), "");
}

// -replace makes the text's records the file's: the old ones go, keys already in the file
// included, with the same line checks and warnings as -load; a bad text changes nothing.
TEST_F(ButilTest, ReplaceMakesTheTextsRecordsTheFiles) {
  const std::string data = File("data");
  testing::MakeForecastFile(
      data, {MakeRecord("AAPL  260102"), MakeRecord("IBM   260102"), MakeRecord("MSFT  260109")});
  const std::string odd = With(Line("MSFT  260109", '+'), 12, "      ");
  Write("week.txt", Line("AAPL  260109") + "\n\n" + odd + "\n");
  EXPECT_EQ(Run({"-replace", File("week.txt"), data}), 0);
  EXPECT_EQ(out_.str(), "Replaced the records of " + data + " with 2 records\n");
  EXPECT_EQ(err_.str(), "Butil: " + File("week.txt") +
                            " line 3: warning: volumeHundreds \"      \" (bytes 13-18) is not a "
                            "number: the viewer takes it as 1\n");
  const std::string week = Line("AAPL  260109") + "\n" + odd + "\n";
  ASSERT_EQ(Run({"-save", data, File("out.txt")}), 0);
  EXPECT_EQ(Read("out.txt"), week);
  ASSERT_EQ(Run({"-stat", data}), 0);
  EXPECT_NE(out_.str().find(", a replacement by 2 records\n"), std::string::npos) << out_.str();

  Write("long.txt", Line("ZZZ   260116") + "\n" + Line("ABC   260116") + "x\n");
  Write("dup.txt", Line("ZZZ   260116") + "\n" + Line("ZZZ   260116", '+') + "\n");
  Write("empty.txt", "\n");
  const std::string usage = Usage();
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    std::string errors;
  };
  const Case cases[] = {
      {{"-replace", File("long.txt"), data},
       1,
       "Butil: " + File("long.txt") + " line 2: record is 97 bytes, not 96\n"},
      {{"-replace", File("dup.txt"), data},
       1,
       "Butil: " + File("dup.txt") + " line 2: duplicate key \"ZZZ   260116\" (also on line 1)\n"},
      // A text of no records would empty the file: more likely a mistake than a week.
      {{"-replace", File("empty.txt"), data},
       1,
       "Butil: " + File("empty.txt") + " holds no records: -replace would leave " + data +
           " empty\n"},
      {{"-replace", File("missing.txt"), data},
       1,
       "Butil: cannot read " + File("missing.txt") + ": No such file or directory\n"},
      {{"-replace", File("week.txt"), File("missing")},
       1,
       "Butil: cannot open " + File("missing") + ": file not found (status 12)\n"},
      {{"-replace", File("week.txt")}, 2, "Butil: -replace: missing DATAFILE\n" + usage},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.arguments), c.exitCode) << c.arguments[1];
    EXPECT_EQ(err_.str(), c.errors);
    EXPECT_EQ(out_.str(), "");
    ASSERT_EQ(Run({"-save", data, File("out.txt")}), 0);
    EXPECT_EQ(Read("out.txt"), week) << c.arguments[1];
  }
}

// A key the file already holds is put down to its line in the text, wherever its record falls
// among those added and whatever the text's order.
TEST_F(ButilTest, KeysAlreadyInTheFileNameTheirLine) {
  // 100 records, in the text in an order unlike key order.
  std::vector<std::string> keys;
  std::string text;
  for (int i = 0; i < 100; ++i) {
    char key[16];
    std::snprintf(key, sizeof(key), "K%05d260109", (i * 37) % 100);
    keys.emplace_back(key);
    text += Line(key) + "\n";
  }
  Write("in.txt", text);
  for (const int line : {1, 2, 33, 57, 64, 99, 100}) {
    const std::string key = keys[static_cast<std::size_t>(line - 1)];
    const std::string data = File("data-" + std::to_string(line));
    testing::MakeForecastFile(data, {MakeRecord(key, '#')});
    EXPECT_EQ(Run({"-load", File("in.txt"), data}), 1);
    EXPECT_EQ(err_.str(), "Butil: " + File("in.txt") + " line " + std::to_string(line) +
                              ": duplicate key \"" + key + "\" already in " + data + "\n" +
                              ReplaceHint(File("in.txt"), data));
    ASSERT_EQ(Run({"-save", data, File("after.txt")}), 0);
    const Record held = MakeRecord(key, '#');
    EXPECT_EQ(Read("after.txt"), std::string(held.begin(), held.end()) + "\n");
  }
}

// On a terminal a large load shows how far it is; the line ends once the load is done.
TEST_F(ButilTest, LargeLoadShowsItsProgress) {
  ASSERT_EQ(Run({"-create", File("data")}), 0);
  std::string text;
  for (std::size_t i = 0; i < 100000; ++i) {
    text += Line(testing::ScatteredSymbol(i) + "260109") + "\n";
  }
  Write("in.txt", text);
  ASSERT_EQ(Run({"-load", File("in.txt"), File("data")}, true), 0);
  const std::string loading = "\rLoading " + File("data") + ": ";
  EXPECT_EQ(err_.str(),
            loading + "65536 of 100000 records" + loading + "100000 of 100000 records\n");
  // Below 100,000 records, nothing.
  Write("small.txt", text.substr(0, 99999 * kLineLength));
  ASSERT_EQ(Run({"-create", File("small")}), 0);
  ASSERT_EQ(Run({"-load", File("small.txt"), File("small")}, true), 0);
  EXPECT_EQ(err_.str(), "");
}

// The record count and integrity of a forecast file, read with SQLite directly.
void ExpectIntact(const std::string& path, std::int64_t records) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "ok");
  sqlite3_finalize(statement);
  ASSERT_EQ(sqlite3_prepare_v2(db, sqlite::format::kCountSql, -1, &statement, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(statement, 0), records);
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

TEST_F(ButilTest, LoadKilledMidwayLeavesTheFileAsItWas) {
  const std::string path = File("data");
  testing::MakeForecastFile(path, {MakeRecord("AAPL  260109")});
  std::vector<Record> records;
  for (int i = 0; i < 200000; ++i) {
    char key[16];
    std::snprintf(key, sizeof(key), "S%05d260109", i);
    records.push_back(MakeRecord(key));
  }
  int midway[2];
  ASSERT_EQ(::pipe(midway), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto engine = MakeSqliteEngine();
    std::unique_ptr<StorageFile> file;
    std::size_t failed = 0;
    if (engine->Open(path, OpenMode::kMaintenance, file).status == kStatusSuccess) {
      file->InsertAll(testing::PointersTo(records), failed, [&](std::size_t done) {
        if (done < records.size()) {
          // Half-way through the transaction: tell the test, then wait to be killed.
          [[maybe_unused]] const ssize_t n = ::write(midway[1], "m", 1);
          ::pause();
        }
      });
    }
    ::_exit(1);
  }
  ::close(midway[1]);
  char byte = 0;
  ASSERT_EQ(::read(midway[0], &byte, 1), 1);
  ::close(midway[0]);
  // A reader during the load sees the file as it was before.
  std::unique_ptr<StorageFile> reader;
  ASSERT_EQ(engine_->Open(path, OpenMode::kReadOnlyUse, reader).status, kStatusSuccess);
  std::uint64_t count = 0;
  ASSERT_EQ(reader->Count(count), kStatusSuccess);
  EXPECT_EQ(count, 1u);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  ExpectIntact(path, 1);
  // The file takes the next load normally, which removes the new file the killed one left.
  const auto newFiles = [&] {
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory_.path())) {
      found += entry.path().filename().string().starts_with("data.new-") ? 1 : 0;
    }
    return found;
  };
  EXPECT_EQ(newFiles(), 1);
  Write("in.txt", Line("IBM   260109") + "\n");
  EXPECT_EQ(Run({"-load", File("in.txt"), path}), 0) << err_.str();
  ExpectIntact(path, 2);
  EXPECT_EQ(newFiles(), 0);
}

// A text that cannot be records says why: one an editor saved with a byte-order mark, and one
// larger than a load takes (refused before it is read: a sparse text of 4 GB).
TEST_F(ButilTest, ATextThatIsNoLoadSaysWhy) {
  const std::string data = File("data");
  ASSERT_EQ(Run({"-create", data}), 0);
  Write("bom.txt", "\xEF\xBB\xBF" + Line("AAPL  260109") + "\n" + Line("IBM   260109") + "\n");
  EXPECT_EQ(Run({"-load", File("bom.txt"), data}), 1);
  EXPECT_EQ(err_.str(), "Butil: " + File("bom.txt") +
                            " line 1: record is 99 bytes, not 96: the text begins with a UTF-8 "
                            "byte-order mark (bytes EF BB BF), which an editor added; save it "
                            "without one\n");
  const std::string large = File("large.txt");
  { std::ofstream(large, std::ios::binary) << Line("AAPL  260109") << "\n"; }
  std::filesystem::resize_file(large, std::uintmax_t{4} << 30);
  EXPECT_EQ(Run({"-load", large, data}), 1);
  EXPECT_EQ(err_.str(), "Butil: cannot read " + large +
                            ": it is 4294967296 bytes, more than one load takes (25165824 bytes, "
                            "24 MiB): load it in parts\n");
  ExpectIntact(data, 0);
}

// A file written in place over a longer one (dd conv=notrunc) keeps the longer one's tail past
// its last page, which -check names; the file moved in whole reads ok.
TEST_F(ButilTest, CheckNamesAFileWrittenInPlaceOverALongerOne) {
  const std::string data = File("data");
  std::vector<Record> many;
  for (int i = 0; i < 500; ++i) {
    many.push_back(MakeRecord(testing::ScatteredSymbol(static_cast<std::size_t>(i)) + "260109"));
  }
  testing::MakeForecastFile(data, many);
  const std::string incoming = File("incoming");
  testing::MakeForecastFile(incoming, {MakeRecord("AAPL  260109")});
  EXPECT_EQ(Run({"-check", data}), 0) << err_.str();
  {
    std::ifstream in(incoming, std::ios::binary);
    std::fstream out(data, std::ios::binary | std::ios::in | std::ios::out);
    out << in.rdbuf();
  }
  EXPECT_EQ(Run({"-check", data}), 1);
  EXPECT_NE(err_.str().find(" bytes lie past the file's last page: another file was written over "
                            "it in place; install a new file by moving it in\n"),
            std::string::npos)
      << err_.str();
  EXPECT_EQ(Run({"-check", incoming}), 0) << err_.str();
}

// -save never writes over the data file or the files SQLite keeps beside it, however they are
// named: a bad command line, and the file stays as it was.
TEST_F(ButilTest, SaveRefusesTheDataFileAndItsLogAsItsText) {
  const std::string data = File("data");
  // A file of an earlier build, with its log and its log index beside it.
  testing::MakeEarlierBuildFile(data, {}, {MakeRecord("AAPL  260109")});
  std::ofstream(data + "-shm") << "index";
  std::unique_ptr<StorageFile> held;
  ASSERT_EQ(engine_->Open(data, OpenMode::kReadOnlyUse, held).status, kStatusSuccess);
  std::uint64_t count = 0;
  ASSERT_EQ(held->Count(count), kStatusSuccess);
  ASSERT_EQ(::link(data.c_str(), File("other-name").c_str()), 0);
  ASSERT_EQ(::symlink("data", File("link").c_str()), 0);
  ASSERT_EQ(::symlink("data-wal", File("wal-link").c_str()), 0);
  const std::string usage = Usage();
  struct Case {
    std::string textFile;
    std::string is;  // what the message says it is
  };
  const Case cases[] = {
      {data, "the data file " + data + " itself"},
      {directory_.path() + "/./data", "the data file " + data + " itself"},
      {File("other-name"), "the data file " + data + " itself"},
      {File("link"), "the data file " + data + " itself"},
      {data + "-wal", "the data file's log " + data + "-wal"},
      {File("wal-link"), "the data file's log " + data + "-wal"},
      {data + "-shm", "the data file's shared memory " + data + "-shm"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run({"-save", data, c.textFile}), 2) << c.textFile;
    EXPECT_EQ(err_.str(), "Butil: -save: TEXTFILE " + c.textFile + " is " + c.is + "\n" + usage);
    EXPECT_EQ(out_.str(), "");
  }
  // Standard output opened on the data file.
  output_ = ::open(data.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(output_, 0);
  EXPECT_EQ(Run({"-save", data, "-"}), 2);
  EXPECT_EQ(err_.str(), "Butil: -save: TEXTFILE standard output is the data file " + data +
                            " itself\n" + usage);
  ::close(output_);
  held.reset();
  // With one name again (a file of two names is refused), it saves as always.
  ASSERT_EQ(::unlink(File("other-name").c_str()), 0);
  ExpectIntact(data, 1);
  ASSERT_EQ(Run({"-save", data, File("out.txt")}), 0);
  const Record record = MakeRecord("AAPL  260109");
  EXPECT_EQ(Read("out.txt"), std::string(record.begin(), record.end()) + "\n");
}

// A device node of the test's own (with root's right to make one), or the system's when the test
// may not make one: a -save that replaced it would then fail rather than harm the system's.
std::string DeviceNode(const std::string& path, const char* system, unsigned minor) {
  return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0 ? path : system;
}

// A target that is not a regular file is written as a stream, as a redirection writes it, and
// stays what it was: a device (the null device takes the text, the full one fails for lack of
// space) or a FIFO.
TEST_F(ButilTest, SaveWritesADeviceOrAFifoAsAStream) {
  const std::string data = File("data");
  testing::MakeForecastFile(data, {MakeRecord("AAPL  260109"), MakeRecord("IBM   260109")});
  const Record aapl = MakeRecord("AAPL  260109");
  const Record ibm = MakeRecord("IBM   260109");
  const std::string text =
      std::string(aapl.begin(), aapl.end()) + "\n" + std::string(ibm.begin(), ibm.end()) + "\n";
  const std::string null = DeviceNode(File("null"), "/dev/null", 3);
  const std::string full = DeviceNode(File("full"), "/dev/full", 7);
  struct stat info {};
  EXPECT_EQ(Run({"-save", data, null}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "Saved 2 records to " + null + "\n");
  ASSERT_EQ(::stat(null.c_str(), &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
  EXPECT_EQ(Run({"-save", data, full}), 1);
  EXPECT_EQ(err_.str(), "Butil: cannot write " + full + ": " + DiskFull() + "\n");
  EXPECT_EQ(out_.str(), "");
  ASSERT_EQ(::stat(full.c_str(), &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));

  // The FIFO's reader is there first, so that the text (less than a pipe holds) waits in it.
  const std::string fifo = File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(Run({"-save", data, fifo}), 0) << err_.str();
  char buffer[4096];
  const ssize_t n = ::read(reader, buffer, sizeof buffer);
  ::close(reader);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), text);
  ASSERT_EQ(::stat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));

  // A file reached through a descriptor of /proc (/dev/stdout) is written where the descriptor
  // is, like a redirection; standard output itself then holds the text alone.
  output_ = ::open(File("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(output_, 0);
  ASSERT_EQ(::fstat(output_, &info), 0);
  EXPECT_EQ(Run({"-save", data, "/dev/fd/" + std::to_string(output_)}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "");
  // Another file beside standard output's is only a text: what was saved is said.
  Write("beside.txt", "old\n");
  EXPECT_EQ(Run({"-save", data, File("beside.txt")}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "Saved 2 records to " + File("beside.txt") + "\n");
  EXPECT_EQ(Read("beside.txt"), text);
  ::close(output_);
  EXPECT_EQ(Read("stdout.txt"), text);
  struct stat after {};
  ASSERT_EQ(::stat(File("stdout.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, info.st_ino);
}

// A regular target is replaced the way `sort -o` replaces it, the file keeping what it was: a
// symbolic link is followed (the file it names gets the text, the link stays), an existing file
// keeps its mode and its owner, a file of several names is written in place so that every name
// sees the text, and a new file gets 0666 less the umask. No temporary file is left behind.
TEST_F(ButilTest, SaveKeepsWhatTheTargetIs) {
  const std::string data = File("data");
  testing::MakeForecastFile(data, {MakeRecord("AAPL  260109")});
  const Record aapl = MakeRecord("AAPL  260109");
  const std::string text = std::string(aapl.begin(), aapl.end()) + "\n";
  ASSERT_EQ(::mkdir(File("out").c_str(), 0700), 0);
  const auto out = [&](const std::string& name) { return File("out/" + name); };
  const auto mode = [](const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  };
  const bool root = ::geteuid() == 0;

  Write("out/private.txt", "old\n");
  ASSERT_EQ(::chmod(out("private.txt").c_str(), 0600), 0);
  Write("out/theirs.txt", "old\n");
  ASSERT_EQ(::chmod(out("theirs.txt").c_str(), 0640), 0);
  if (root) {
    ASSERT_EQ(::chown(out("theirs.txt").c_str(), 65534, 65534), 0);
  }
  Write("out/linked.txt", "old\n");
  ASSERT_EQ(::chmod(out("linked.txt").c_str(), 0604), 0);
  ASSERT_EQ(::symlink("linked.txt", out("link").c_str()), 0);
  ASSERT_EQ(::mkdir(out("sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("../linked.txt", out("sub/up").c_str()), 0);
  ASSERT_EQ(::symlink("named-by-a-link.txt", out("dangling").c_str()), 0);
  Write("out/one.txt", "old\n");
  ASSERT_EQ(::link(out("one.txt").c_str(), out("two.txt").c_str()), 0);
  struct stat before {};
  ASSERT_EQ(::stat(out("one.txt").c_str(), &before), 0);

  for (const char* name : {"private.txt", "theirs.txt", "link", "sub/up", "dangling", "one.txt"}) {
    EXPECT_EQ(Run({"-save", data, out(name)}), 0) << name << ": " << err_.str();
  }
  EXPECT_EQ(Read("out/private.txt"), text);
  EXPECT_EQ(mode(out("private.txt")), 0600u);
  EXPECT_EQ(Read("out/theirs.txt"), text);
  EXPECT_EQ(mode(out("theirs.txt")), 0640u);
  struct stat info {};
  if (root) {
    ASSERT_EQ(::stat(out("theirs.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
  }
  EXPECT_EQ(Read("out/linked.txt"), text);
  EXPECT_EQ(mode(out("linked.txt")), 0604u);
  for (const auto& [link, target] : {std::pair{"link", "linked.txt"},
                                     {"sub/up", "../linked.txt"},
                                     {"dangling", "named-by-a-link.txt"}}) {
    ASSERT_EQ(::lstat(out(link).c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << link;
    char named[64] = {};
    EXPECT_EQ(std::string(named, static_cast<std::size_t>(std::max<ssize_t>(
                                     ::readlink(out(link).c_str(), named, sizeof named), 0))),
              target);
  }
  EXPECT_EQ(Read("out/named-by-a-link.txt"), text);
  EXPECT_EQ(Read("out/one.txt"), text);
  EXPECT_EQ(Read("out/two.txt"), text);
  ASSERT_EQ(::stat(out("two.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_ino, before.st_ino);
  EXPECT_EQ(info.st_nlink, 2u);

  // New files, under two umasks.
  for (const auto& [mask, expected] : {std::pair{mode_t{022}, 0644u}, {mode_t{027}, 0640u}}) {
    const mode_t previous = ::umask(mask);
    const std::string name = "new-" + std::to_string(expected) + ".txt";
    EXPECT_EQ(Run({"-save", data, out(name)}), 0) << err_.str();
    ::umask(previous);
    EXPECT_EQ(Read("out/" + name), text);
    EXPECT_EQ(mode(out(name)), expected);
  }

  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(File("out"))) {
    names.insert(entry.path().lexically_relative(File("out")).string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"dangling", "link", "linked.txt", "named-by-a-link.txt",
                                          "new-420.txt", "new-416.txt", "one.txt", "private.txt",
                                          "sub", "sub/up", "theirs.txt", "two.txt"}));
}

// A save whose read fails part way (a damaged record after some good ones) changes nothing: a
// TEXTFILE that was there keeps its text, a new one is not made, and no temporary file is left.
TEST_F(ButilTest, ASaveThatCannotReadTheFileLeavesTheTargetAsItWas) {
  const std::string data = File("data");
  testing::MakeForecastFile(
      data, {MakeRecord("AAPL  260109"), MakeRecord("IBM   260109"), MakeRecord("MSFT  260109")});
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(data.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "UPDATE forecast_records SET checksum = checksum + 1"
                         " WHERE record_key = CAST('MSFT  260109' AS BLOB)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  ASSERT_EQ(::mkdir(File("out").c_str(), 0700), 0);
  Write("out/old.txt", "old\n");
  for (const char* name : {"old.txt", "new.txt"}) {
    EXPECT_EQ(Run({"-save", data, File(std::string("out/") + name)}), 1) << name;
    EXPECT_EQ(err_.str(), "Butil: cannot read " + data + ": file is corrupt (status 32)\n");
  }
  EXPECT_EQ(Read("out/old.txt"), "old\n");
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(File("out"))) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::set<std::string>{"old.txt"});
}

// -check: a clean file gets one line on standard output; damage gets a line for each problem (the
// first 20, then how many more) and a count, on standard error, and exit code 1.
TEST_F(ButilTest, CheckSaysOkOrNamesTheDamage) {
  const std::string path = File("data");
  std::vector<Record> records;
  for (int i = 0; i < 25; ++i) {
    char key[16];
    std::snprintf(key, sizeof(key), "S%02d   260109", i);
    records.push_back(MakeRecord(key));
  }
  testing::MakeForecastFile(path, records);
  EXPECT_EQ(Run({"-check", path}), 0);
  EXPECT_EQ(out_.str(), "Checked 25 records in " + path + ": ok\n");
  EXPECT_EQ(err_.str(), "");

  // Two records' bytes changed behind the engine's back.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const auto damage = [&](const char* where) {
    const std::string sql =
        std::string(
            "UPDATE forecast_records SET record = CAST(substr(CAST(record AS TEXT), 1, 95)"
            " || 'X' AS BLOB) WHERE ") +
        where;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  };
  damage("record_key IN (CAST('S03   260109' AS BLOB), CAST('S17   260109' AS BLOB))");
  EXPECT_EQ(Run({"-check", path}), 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "Butil: " + path +
                            ": record of key \"S03   260109\" does not match its checksum\n" +
                            "Butil: " + path +
                            ": record of key \"S17   260109\" does not match its checksum\n" +
                            "Butil: " + path + " is damaged: 2 problems found, 25 records read\n");

  // Every record: the first 20 are named.
  damage("1");
  EXPECT_EQ(Run({"-check", path}), 1);
  std::istringstream lines(err_.str());
  std::vector<std::string> shown;
  for (std::string line; std::getline(lines, line);) {
    shown.push_back(line);
  }
  ASSERT_EQ(shown.size(), 22u) << err_.str();
  EXPECT_EQ(shown[19],
            "Butil: " + path + ": record of key \"S19   260109\" does not match its checksum");
  EXPECT_EQ(shown[20], "Butil: " + path + ": 5 more problems");
  EXPECT_EQ(shown[21], "Butil: " + path + " is damaged: 25 problems found, 25 records read");
  sqlite3_close(db);

  EXPECT_EQ(Run({"-check", File("missing")}), 1);
  EXPECT_EQ(err_.str(),
            "Butil: cannot check " + File("missing") + ": file not found (status 12)\n");
  EXPECT_EQ(Run({"-check"}), 2);
  EXPECT_EQ(err_.str(), "Butil: -check: missing DATAFILE\n" + Usage());
}

// -check goes through the storage engine alone, so it reports what any engine finds.
TEST_F(ButilTest, CheckReportsWhatTheEngineFinds) {
  auto memory = std::make_unique<testing::MemoryEngine>();
  testing::MemoryEngine& engine = *memory;
  engine_ = std::move(memory);
  // A name of the memory engine's, which nothing on disk has.
  const std::string path = File("in memory");
  engine.Put(path, {MakeRecord("AAPL  260109"), MakeRecord("IBM   260109")});
  EXPECT_EQ(Run({"-check", path}), 0);
  EXPECT_EQ(out_.str(), "Checked 2 records in " + path + ": ok\n");
  Key key{};
  const Record wrong = MakeRecord("MSFT  260109");
  std::copy_n(MakeRecord("KO    260109").begin(), kKeyLength, key.begin());
  engine.Damage(path, key, wrong);
  EXPECT_EQ(Run({"-check", path}), 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "Butil: " + path +
                            ": record of key \"KO    260109\" begins with \"MSFT  260109\"\n" +
                            "Butil: " + path + " is damaged: 1 problem found, 3 records read\n");
  // And the damaged record is never given out: the save fails.
  EXPECT_EQ(Run({"-save", path, File("out.txt")}), 1);
}

}  // namespace
}  // namespace recordmanager
