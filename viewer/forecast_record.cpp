#include "viewer/forecast_record.h"

#include "dossupport/text_utils.h"

namespace viewer {
namespace {

std::int32_t DecodeField(const ForecastRecord& record, RecordField field) {
  std::int32_t value = 0;
  // The success flag is deliberately ignored: on failure the value is the error position, and
  // the figures derived from it are shown like any others.
  dossupport::TextToLong(dossupport::Text(record.view().substr(field.offset, field.width)), value);
  return value;
}

}  // namespace

ForecastRecord MakeForecastRecord(std::string_view text) {
  ForecastRecord record;
  record.text.fill(' ');
  text.copy(record.text.data(), record.text.size());
  return record;
}

ForecastFields DecodeForecastRecord(const ForecastRecord& record) {
  ForecastFields fields;
  fields.symbol = record.symbol();
  fields.forecastDate = DecodeField(record, kForecastDateField);
  fields.volumeHundreds = DecodeField(record, kVolumeHundredsField);
  fields.percent1 = DecodeField(record, kPercentFields[0]);
  fields.percent2 = DecodeField(record, kPercentFields[1]);
  fields.percent3 = DecodeField(record, kPercentFields[2]);
  fields.change1 = DecodeField(record, kChangeFields[0]);
  fields.change2 = DecodeField(record, kChangeFields[1]);
  fields.change3 = DecodeField(record, kChangeFields[2]);
  fields.lastPrice = DecodeField(record, kLastPriceField);
  fields.highPrice = DecodeField(record, kHighPriceField);
  fields.lowPrice = DecodeField(record, kLowPriceField);
  fields.prevClosePrice = DecodeField(record, kPrevClosePriceField);
  return fields;
}

}  // namespace viewer
