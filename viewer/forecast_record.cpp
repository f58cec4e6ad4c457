#include "viewer/forecast_record.h"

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

ForecastFields DecodeForecastRecord(const ForecastRecord& record) {
  ForecastFields fields;
  fields.symbol = RecordSymbol(record);
  for (std::size_t i = 0; i < std::size(kNumericFields); ++i) {
    fields.*kFieldMembers[i] = DecodeField(record, kNumericFields[i].field);
  }
  return fields;
}

}  // namespace viewer
