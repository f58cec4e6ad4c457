/*
 * Checks the errno mapping against a fixed list of cases, and the status descriptions against the
 * tables in two README files. The table test goes both ways, from each described code to its row
 * and from each row to its code, then compares the two counts.
 */
#include "recordmanager/contract/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

namespace recordmanager {
namespace {

TEST(StatusTest, ErrnoValues) {
  struct Case {
    int error;
    Status status;
  };
  const Case cases[] = {{0, kStatusSuccess},
                        {ENOENT, kStatusFileNotFound},
                        {EACCES, kStatusPermissionDenied},
                        {EROFS, kStatusPermissionDenied},
                        {EEXIST, kStatusFileExists},
                        {ENOSPC, kStatusDiskFull},
                        {EISDIR, kStatusNotForecastFile},
                        {ENAMETOOLONG, kStatusInvalidFileName},
                        {EIO, kStatusIoError}};
  for (const Case& c : cases) {
    EXPECT_EQ(StatusFromErrno(c.error), c.status) << c.error;
  }
}

// The README and the installed user's README (packaging/README.md) hold the same table.
class StatusTableTest : public testing::TestWithParam<const char*> {};

TEST_P(StatusTableTest, OneTableInTheCodeAndTheReadme) {
  std::ifstream in(std::string(PROJECT_SOURCE_DIR "/") + GetParam());
  const std::string readme(std::istreambuf_iterator<char>(in), {});
  // A file that cannot be opened also reads as empty, and stops the test here.
  ASSERT_FALSE(readme.empty());
  // Every code the record manager describes has its row in the README's table...
  std::size_t described = 0;
  // The counter is an int so that it can pass the largest Status and end the loop.
  for (int code = std::numeric_limits<Status>::min(); code <= std::numeric_limits<Status>::max();
       ++code) {
    const std::string_view text = StatusText(static_cast<Status>(code));
    if (text == "unknown status") {
      continue;
    }
    ++described;
    const std::string row = "| " + std::to_string(code) + " | " + std::string(text) + " |\n";
    EXPECT_NE(readme.find(row), std::string::npos) << row;
  }
  // ... and every row of that table is a code's own description: one row per code.
  const std::regex statusRow(R"(\| ([0-9]+) \| (.+) \|)");
  std::size_t rows = 0;
  std::istringstream lines(readme);
  for (std::string line; std::getline(lines, line);) {
    std::smatch row;
    // The whole line must match, so headings and separator lines, which have no number in the
    // first cell, are passed over.
    if (std::regex_match(line, row, statusRow)) {
      ++rows;
      EXPECT_EQ(StatusText(static_cast<Status>(std::stoi(row[1].str()))), row[2].str()) << line;
    }
  }
  // Catches a repeated row: a code listed twice passes both checks above but makes rows one more
  // than described.
  EXPECT_EQ(rows, described);
  EXPECT_EQ(StatusText(kStatusNotLoaded), "record manager not loaded");
  // The first loop skips codes by this exact text.
  EXPECT_EQ(StatusText(999), "unknown status");
}

INSTANTIATE_TEST_SUITE_P(Readmes, StatusTableTest,
                         testing::Values("README.md", "packaging/README.md"));

}  // namespace
}  // namespace recordmanager
