// The 96-character record of the forecast file. Its first 12 characters are key 0, the
// ForecastKey: the 6-character symbol followed by the date as YYMMDD.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "dossupport/short_text.h"
#include "recordmanager/contract/contract.h"
#include "viewer/layout/record_layout.h"

namespace viewer {

// The record and key lengths of the forecast file, as the record manager keeps it.
inline constexpr std::size_t kForecastRecordLength = recordmanager::kRecordLength;
inline constexpr std::size_t kForecastKeyLength = recordmanager::kKeyLength;

inline constexpr std::size_t kHorizonCount = 3;

// The record's numbers as decoded; the biases of percents and changes are still included.
struct ForecastFields {
  dossupport::ShortText<kSymbolLength> symbol;
  std::int32_t forecastDate = 0;
  std::int32_t volumeHundreds = 0;
  std::int32_t percent1 = 0;  // horizon 1, "1 to 3 Weeks"
  std::int32_t percent2 = 0;  // horizon 2, "2 to 6 Weeks"
  std::int32_t percent3 = 0;  // horizon 3, "3 to 9 Weeks"
  std::int32_t change1 = 0;
  std::int32_t change2 = 0;
  std::int32_t change3 = 0;
  std::int32_t lastPrice = 0;
  std::int32_t highPrice = 0;
  std::int32_t lowPrice = 0;
  std::int32_t prevClosePrice = 0;
};

// The member that holds the number of each field of kNumericFields, in its order.
inline constexpr std::int32_t ForecastFields::*kFieldMembers[] = {
    &ForecastFields::forecastDate, &ForecastFields::volumeHundreds, &ForecastFields::percent1,
    &ForecastFields::percent2,     &ForecastFields::percent3,       &ForecastFields::change1,
    &ForecastFields::change2,      &ForecastFields::change3,        &ForecastFields::lastPrice,
    &ForecastFields::highPrice,    &ForecastFields::lowPrice,       &ForecastFields::prevClosePrice,
};
static_assert(std::size(kFieldMembers) == std::size(kNumericFields));

// Converts each numeric field, blanks included, with TextToLong and takes whatever it leaves:
// a field that is not a number yields the position TextToLong rejected (an all-blank field 1).
// Nothing is rejected or reported. The symbol is copied verbatim.
ForecastFields DecodeForecastRecord(const ForecastRecord& record);

}  // namespace viewer
