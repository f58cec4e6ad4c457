// Where the viewer's fields stand in the 96-byte forecast record: the symbol and the date that
// make up key 0, and the numeric fields the viewer reads, each with the name messages give it
// and what its number is. The viewer decodes records by this; Butil's checks of a text and the
// fuzzers take the fields from here too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "recordmanager/contract/contract.h"

namespace viewer {

// Key 0, the record's first 12 characters: the 6-character symbol followed by the date as
// YYMMDD.
inline constexpr std::size_t kSymbolLength = 6;

// The record as the record manager stores and answers it; the viewer reads its bytes as the
// characters they are.
using ForecastRecord = recordmanager::Record;

inline std::string_view RecordText(const ForecastRecord& record) {
  return {reinterpret_cast<const char*>(record.data()), record.size()};
}

// The record's symbol: its first 6 characters as they stand, trailing blanks included.
inline std::string_view RecordSymbol(const ForecastRecord& record) {
  return RecordText(record).substr(0, kSymbolLength);
}

// Where a numeric field stands in the record.
struct RecordField {
  std::size_t offset;
  std::size_t width;
};

// The numeric fields, in record order. Fields 4 to 6 of the percents and changes are not used.
inline constexpr RecordField kForecastDateField{6, 6};
inline constexpr RecordField kVolumeHundredsField{12, 6};
inline constexpr RecordField kPercentFields[] = {{18, 4}, {22, 4}, {26, 4}};  // percent + 5000
inline constexpr RecordField kChangeFields[] = {{42, 5}, {47, 5}, {52, 5}};   // 32nds + 50000
inline constexpr RecordField kLastPriceField{72, 6};  // prices in thirty-seconds of a dollar
inline constexpr RecordField kHighPriceField{78, 6};
inline constexpr RecordField kLowPriceField{84, 6};
inline constexpr RecordField kPrevClosePriceField{90, 6};

// What a numeric field's number is.
enum class FieldKind {
  kDate,     // YYMMDD
  kVolume,   // hundreds of shares
  kPercent,  // percent + 5000: 0 to 9999 stand for -5000 to +4999 percent
  kChange,   // thirty-seconds of a dollar + 50000: 0 to 99999 stand for -50000 to +49999
  kPrice,    // thirty-seconds of a dollar
};

struct NumericField {
  std::string_view name;  // as messages name it
  RecordField field;
  FieldKind kind;

  // Whether the field's encoding has a span of values: a percent, a change or a price is any
  // number the field's digits can write, from 0 to Highest(); a date and a volume have none.
  constexpr bool HasSpan() const { return kind != FieldKind::kDate && kind != FieldKind::kVolume; }
  constexpr std::int32_t Highest() const {
    std::int32_t widest = 1;
    for (std::size_t i = 0; i < field.width; ++i) {
      widest *= 10;
    }
    return widest - 1;
  }
};

// Every numeric field the viewer reads, in record order.
inline constexpr NumericField kNumericFields[] = {
    {"forecastDate", kForecastDateField, FieldKind::kDate},
    {"volumeHundreds", kVolumeHundredsField, FieldKind::kVolume},
    {"percent1", kPercentFields[0], FieldKind::kPercent},
    {"percent2", kPercentFields[1], FieldKind::kPercent},
    {"percent3", kPercentFields[2], FieldKind::kPercent},
    {"change1", kChangeFields[0], FieldKind::kChange},
    {"change2", kChangeFields[1], FieldKind::kChange},
    {"change3", kChangeFields[2], FieldKind::kChange},
    {"lastPrice", kLastPriceField, FieldKind::kPrice},
    {"highPrice", kHighPriceField, FieldKind::kPrice},
    {"lowPrice", kLowPriceField, FieldKind::kPrice},
    {"prevClosePrice", kPrevClosePriceField, FieldKind::kPrice},
};

// The date is the key's second part, and every field lies within the record after the one
// before it, with at most nine digits: always within a 32-bit value, so a field of digits alone
// is a number within its span.
static_assert(kForecastDateField.offset == kSymbolLength &&
              kSymbolLength + kForecastDateField.width == recordmanager::kKeyLength);
static_assert(std::all_of(std::begin(kNumericFields), std::end(kNumericFields),
                          [](const NumericField& f) {
                            return f.field.width <= 9 &&
                                   f.field.offset + f.field.width <= recordmanager::kRecordLength;
                          }));
static_assert(std::adjacent_find(std::begin(kNumericFields), std::end(kNumericFields),
                                 [](const NumericField& a, const NumericField& b) {
                                   return a.field.offset + a.field.width > b.field.offset;
                                 }) == std::end(kNumericFields));

}  // namespace viewer
