// A forecast record of any 96 bytes: decoded, its figures derived with the program's damping
// divisor, and its report drawn, under AddressSanitizer and UndefinedBehaviorSanitizer (a float
// that overflows an integer conversion, for one, is reported by the latter).
//
// Input: the record (a shorter input is filled with blanks, as a record is made from a text).
// Checked:
//  - a numeric field of digits alone decodes to its number;
//  - the prices are their fields in thirty-seconds of a dollar, and no horizon's percent
//    passes the cap that the last price sets;
//  - every figure on the report reads back as the figure, to the decimals shown;
//  - the report written as plain text is its 24 rows, trailing blanks trimmed, and every row
//    but the four that show figures is that of any other record.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "console/console.h"
#include "console/plain_output.h"
#include "console/testing/scripted_keys.h"
#include "viewer/forecast_derivation.h"
#include "viewer/forecast_record.h"
#include "viewer/number_format.h"
#include "viewer/report_screen.h"
#include "viewer/testing/record_text.h"

namespace viewer {
namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "forecast_report_fuzzer: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) {
    Fail(what);
  }
}

void CheckDigitField(const ForecastRecord& record, RecordField field, std::int32_t decoded) {
  const std::string_view text = RecordText(record).substr(field.offset, field.width);
  std::int32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return;
    }
    value = value * 10 + (c - '0');
  }
  Check(decoded == value, "a field of digits decodes to another number");
}

// The text of a figure reads back as the figure, to half a unit of its last decimal (and the
// rounding to 18 significant digits before it).
void CheckFixed(long double value, int decimals) {
  const std::string text = FormatFixed(value, 0, decimals);
  char* end = nullptr;
  const long double read = std::strtold(text.c_str(), &end);
  Check(end != text.c_str() && *end == '\0', "a figure is written as no number");
  const long double allowed = 0.5L * std::pow(10.0L, -decimals) + std::fabs(value) * 1e-17L;
  Check(std::fabs(read - value) <= allowed, "a figure is written as another number");
}

void CheckInteger(std::int32_t value) {
  Check(FormatInteger(value, 0) == std::to_string(value), "an integer is written otherwise");
}

std::string TrimRight(std::string text) {
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

}  // namespace
}  // namespace viewer

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace viewer;
  const ForecastRecord record = MakeForecastRecord(
      std::string_view(reinterpret_cast<const char*>(data), std::min(size, kForecastRecordLength)));

  const ForecastFields fields = DecodeForecastRecord(record);
  for (std::size_t i = 0; i < std::size(kNumericFields); ++i) {
    CheckDigitField(record, kNumericFields[i].field, fields.*kFieldMembers[i]);
  }
  Check(fields.symbol == RecordSymbol(record), "the symbol is not the record's first 6 characters");

  const ForecastFigures figures = DeriveForecast(fields, kDampingDivisorValue);
  Check(static_cast<long double>(figures.last) * 32 == fields.lastPrice &&
            static_cast<long double>(figures.prevClose) * 32 == fields.prevClosePrice,
        "a price is not its field in thirty-seconds");
  const std::int32_t cap = PercentCap(figures.last, kDampingDivisorValue);
  for (const HorizonForecast& horizon : figures.horizons) {
    Check(std::abs(static_cast<std::int64_t>(horizon.percent)) <= std::abs(std::int64_t{cap}),
          "a percent passes the cap");
    CheckInteger(horizon.percent);
    CheckFixed(horizon.dollarChange, 1);
    CheckFixed(static_cast<long double>(figures.last) + horizon.dollarChange, 1);
  }
  for (const float price : {figures.last, figures.high, figures.low, figures.prevClose}) {
    CheckFixed(price, 3);
  }
  CheckFixed(static_cast<long double>(figures.last) - figures.prevClose, 3);
  CheckInteger(figures.forecastDate);
  CheckInteger(figures.volumeHundreds);

  const std::array<std::string, kReportRows> rows = ForecastReportRows(figures);
  static const std::array<std::string, kReportRows> kOther =
      ForecastReportRows(DeriveForecast(DecodeForecastRecord(MakeForecastRecord("")), 1.2f));
  std::string expected;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rows 12, 14, 16 and 24 show the record's figures (and row 12 its symbol).
    const bool figuresRow = i == 11 || i == 13 || i == 15 || i == 23;
    Check(figuresRow || rows[i] == kOther[i], "a fixed row of the report changes with the record");
    expected += TrimRight(rows[i]) + "\n";
  }
  Check(rows[11].find(std::string(RecordSymbol(record))) != std::string::npos,
        "the symbol row does not show the symbol");

  std::string written;
  console::PlainOutput output([&](std::string_view bytes) {
    written += bytes;
    return true;
  });
  console::ScriptedKeys keys;
  console::Console console(output, keys);
  DampingDivisor = kDampingDivisorValue;
  ShowForecastReport(console, record);
  Check(output.Finish(), "the output failed");
  Check(written == expected, "the report written is not its rows");
  return 0;
}
