/*
 * Decodes 96-character record texts and checks the numbers and symbol that come out. One test
 * reads a whole valid record; the others overwrite part of that record, so that a single field or
 * the symbol varies while the rest stays well formed. Text that is not a number is expected to
 * yield a position, not an error.
 */
#include "viewer/forecast_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "viewer/testing/record_text.h"

namespace viewer {
namespace {

// symbol, date, volume, percents 1-6, changes 1-6, last, high, low, previous close
const std::string kAbcRecord =
    "ABC   930820001234501250304940500050005000500195006449904500005000050000"
    "001600001634001568001592";

TEST(ForecastRecordTest, DecodesEveryFieldOfARecord) {
  ASSERT_EQ(kAbcRecord.size(), kForecastRecordLength);
  const ForecastFields fields = DecodeForecastRecord(MakeForecastRecord(kAbcRecord));
  EXPECT_EQ(fields.symbol.view(), "ABC   ");
  EXPECT_EQ(fields.forecastDate, 930820);
  EXPECT_EQ(fields.volumeHundreds, 1234);
  // The record text has six percents and six changes, of which the first three of each are
  // decoded. The biases stay in: 5012 stands for +12 percent.
  EXPECT_EQ(fields.percent1, 5012);
  EXPECT_EQ(fields.percent2, 5030);
  EXPECT_EQ(fields.percent3, 4940);
  EXPECT_EQ(fields.change1, 50019);
  EXPECT_EQ(fields.change2, 50064);
  EXPECT_EQ(fields.change3, 49904);
  EXPECT_EQ(fields.lastPrice, 1600);
  EXPECT_EQ(fields.highPrice, 1634);
  EXPECT_EQ(fields.lowPrice, 1568);
  EXPECT_EQ(fields.prevClosePrice, 1592);
}

TEST(ForecastRecordTest, FieldTextsAndWhatTheyDecodeTo) {
  using Member = std::function<std::int32_t(const ForecastFields&)>;
  const Member last = [](const ForecastFields& f) { return f.lastPrice; };
  const Member prevClose = [](const ForecastFields& f) { return f.prevClosePrice; };
  const Member date = [](const ForecastFields& f) { return f.forecastDate; };
  const Member percent1 = [](const ForecastFields& f) { return f.percent1; };
  const Member change3 = [](const ForecastFields& f) { return f.change3; };
  struct Case {
    RecordField field;
    Member member;
    std::string text;
    std::int32_t value;
  };
  // Rejected text gives a one-based position that looks like any other number: "12 4" stops at its
  // inner blank and yields 3. Blanks before or after the digits are accepted.
  const Case cases[] = {
      {kLastPriceField, last, "001600", 1600},
      {kLastPriceField, last, "  1600", 1600},
      {kLastPriceField, last, "1600  ", 1600},
      {kLastPriceField, last, "      ", 1},            // not a number: TextToLong's error position
      {kPrevClosePriceField, prevClose, "  -   ", 4},  // just past the sign
      {kForecastDateField, date, "000107", 107},
      {kPercentFields[0], percent1, "5000", 5000},
      {kPercentFields[0], percent1, "0000", 0},
      {kPercentFields[0], percent1, "12 4", 3},
      {kPercentFields[0], percent1, "-   ", 2},
      {kChangeFields[2], change3, "49904", 49904},
      {kChangeFields[2], change3, "+1234", 1234},
  };
  for (const Case& c : cases) {
    // The replacement must be exactly as wide as the field; a shorter or longer text would shift
    // the fields after it.
    ASSERT_EQ(c.text.size(), c.field.width) << c.text;
    std::string text = kAbcRecord;
    text.replace(c.field.offset, c.field.width, c.text);
    EXPECT_EQ(c.member(DecodeForecastRecord(MakeForecastRecord(text))), c.value)
        << "[" << c.text << "]";
  }
}

TEST(ForecastRecordTest, TheSymbolIsCopiedAsItStands) {
  const ForecastFields fields =
      DecodeForecastRecord(MakeForecastRecord("x Y\x81" + kAbcRecord.substr(4)));
  // Mixed case, an inner blank and a byte above 0x7F all survive: decoding neither trims nor
  // upper-cases the symbol.
  EXPECT_EQ(fields.symbol.view(), "x Y\x81  ");
}

}  // namespace
}  // namespace viewer
