// The text the load benchmarks give Butil: a year of weekly forecast records for as many symbols
// as a count needs, in random key order, one 96-byte record a line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "recordmanager/contract/contract.h"

namespace bench {

// `count` forecast records as the files hold them: a symbol (cut to 3 to 6 letters, so that
// shorter symbols are padded with blanks as real ones are) and a weekly date, then 84 digits of
// figures; shuffled into random key order, the same for the same count. Throws
// std::runtime_error when the symbols run out.
std::vector<recordmanager::Record> WeeklyRecords(std::size_t count);

// Writes `records` to `path`, one a line; throws std::runtime_error when it cannot.
void WriteRecordText(const std::string& path, const std::vector<recordmanager::Record>& records);

// 200000 as "200,000".
std::string WithThousands(std::size_t value);

}  // namespace bench
