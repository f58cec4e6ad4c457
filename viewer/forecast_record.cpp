#include "viewer/forecast_record.h"

#include <algorithm>

#include "dossupport/text_utils.h"

namespace viewer {
namespace {

std::int32_t DecodeField(const ForecastRecord& record, RecordField field) {
  std::int32_t value = 0;
  // The success flag is deliberately ignored: on failure the value is the error position, and
  // the figures derived from it are shown like any others.
  dossupport::TextToLong(dossupport::Text(RecordText(record).substr(field.offset, field.width)),
                         value);
  return value;
}

}  // namespace

ForecastRecord MakeForecastRecord(std::string_view text) {
  ForecastRecord record;
  record.fill(' ');
  for (std::size_t i = 0; i < std::min(text.size(), record.size()); ++i) {
    record[i] = static_cast<std::uint8_t>(text[i]);
  }
  return record;
}

ForecastFields DecodeForecastRecord(const ForecastRecord& record) {
  ForecastFields fields;
  fields.symbol = RecordSymbol(record);
  for (std::size_t i = 0; i < std::size(kNumericFields); ++i) {
    fields.*kFieldMembers[i] = DecodeField(record, kNumericFields[i].field);
  }
  return fields;
}

}  // namespace viewer
