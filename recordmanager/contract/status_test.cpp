#include "recordmanager/contract/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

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

TEST(StatusTest, OneTableInTheCodeAndTheReadme) {
  std::ifstream in(PROJECT_SOURCE_DIR "/README.md");
  const std::string readme(std::istreambuf_iterator<char>(in), {});
  ASSERT_FALSE(readme.empty());
  const auto table = StatusTable();
  for (std::size_t i = 0; i < table.size(); ++i) {
    // One code per failure: the codes are distinct, kept in ascending order.
    if (i > 0) {
      EXPECT_LT(table[i - 1].code, table[i].code) << table[i].text;
    }
    const std::string row =
        "| " + std::to_string(table[i].code) + " | " + std::string(table[i].text) + " |\n";
    EXPECT_NE(readme.find(row), std::string::npos) << row;
  }
  EXPECT_EQ(StatusText(kStatusNotLoaded), "record manager not loaded");
  EXPECT_EQ(StatusText(999), "unknown status");
}

}  // namespace
}  // namespace recordmanager
