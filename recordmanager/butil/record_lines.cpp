// A text split into record lines, each record looked at for what the viewer would make of it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "dossupport/text_utils.h"
#include "recordmanager/butil/butil.h"
#include "recordmanager/butil/butil_commands.h"
#include "viewer/forecast_record.h"

namespace recordmanager {

namespace {

// The numeric fields that the viewer reads, by the names a message gives them, with the span
// of values their encoding has (the date and the volume have none). The fields of the
// forecasts 4 to 6 are never read, so they are not checked.
struct NumericField {
  std::string_view name;
  viewer::RecordField field;
  std::int32_t lowest;
  std::int32_t highest;
  std::string_view meaning;  // of the span, for a message
};
// The span of a field that has none: every value.
constexpr struct {
  std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
  std::int32_t highest = std::numeric_limits<std::int32_t>::max();
} kNoSpan;
constexpr std::string_view kPercentSpan = " (-5000 to +4999 percent)";
constexpr std::string_view kChangeSpan = " (-50000 to +49999 thirty-seconds of a dollar)";
constexpr NumericField kNumericFields[] = {
    {"forecastDate", viewer::kForecastDateField, kNoSpan.lowest, kNoSpan.highest, ""},
    {"volumeHundreds", viewer::kVolumeHundredsField, kNoSpan.lowest, kNoSpan.highest, ""},
    {"percent1", viewer::kPercentFields[0], 0, 9999, kPercentSpan},
    {"percent2", viewer::kPercentFields[1], 0, 9999, kPercentSpan},
    {"percent3", viewer::kPercentFields[2], 0, 9999, kPercentSpan},
    {"change1", viewer::kChangeFields[0], 0, 99999, kChangeSpan},
    {"change2", viewer::kChangeFields[1], 0, 99999, kChangeSpan},
    {"change3", viewer::kChangeFields[2], 0, 99999, kChangeSpan},
    {"lastPrice", viewer::kLastPriceField, 0, 999999, ""},
    {"highPrice", viewer::kHighPriceField, 0, 999999, ""},
    {"lowPrice", viewer::kLowPriceField, 0, 999999, ""},
    {"prevClosePrice", viewer::kPrevClosePriceField, 0, 999999, ""},
};
// A field of digits alone is a number within its span: nine decimal digits are always within a
// 32-bit value, and a span that has one is that of every figure the field's width can hold.
static_assert(std::all_of(std::begin(kNumericFields), std::end(kNumericFields),
                          [](const NumericField& f) {
                            std::int32_t widest = 1;
                            for (std::size_t i = 0; i < f.field.width; ++i) {
                              widest *= 10;
                            }
                            const bool spanless =
                                f.lowest == kNoSpan.lowest && f.highest == kNoSpan.highest;
                            return f.field.width <= 9 &&
                                   f.field.offset + f.field.width <= kRecordLength &&
                                   (spanless || (f.lowest == 0 && f.highest == widest - 1));
                          }));

// Which bytes of a record belong to a numeric field that the viewer reads.
constexpr std::array<bool, kRecordLength> kInNumericField = [] {
  std::array<bool, kRecordLength> in{};
  for (const NumericField& numeric : kNumericFields) {
    for (std::size_t i = 0; i < numeric.field.width; ++i) {
      in[numeric.field.offset + i] = true;
    }
  }
  return in;
}();

// Whether no typed symbol can be `symbol`: the viewer upper-cases what is typed.
bool HasLowerCase(std::string_view symbol) {
  return std::any_of(symbol.begin(), symbol.end(),
                     [](char c) { return dossupport::UpcaseChar(c) != c; });
}

// The check of nearly every record: its numeric fields hold digits alone, so they are numbers
// within their spans, and its symbol is in capitals. Such a record needs no warning.
bool Plain(std::string_view record) {
  bool digits = true;
  for (std::size_t i = 0; i < kRecordLength; ++i) {
    digits &= !kInNumericField[i] || static_cast<unsigned char>(record[i] - '0') <= 9;
  }
  return digits && !HasLowerCase(record.substr(0, viewer::kSymbolLength));
}

// What a user would not expect of the record, as a warning; empty when nothing.
std::string Warnings(std::string_view record) {
  std::string found;
  const auto add = [&](const std::string& warning) {
    found += (found.empty() ? "warning: " : "; ") + warning;
  };
  const std::string_view symbol = record.substr(0, viewer::kSymbolLength);
  if (HasLowerCase(symbol)) {
    add("symbol \"" + butil::Printable(symbol) + "\" (bytes 1-" + std::to_string(symbol.size()) +
        ") has lower-case letters, which no typed symbol has");
  }
  for (const NumericField& numeric : kNumericFields) {
    const std::string_view text = record.substr(numeric.field.offset, numeric.field.width);
    std::int32_t value = 0;
    const bool number = dossupport::TextToLong(dossupport::Text(text), value);
    const std::string field = std::string(numeric.name) + " \"" + butil::Printable(text) +
                              "\" (bytes " + std::to_string(numeric.field.offset + 1) + "-" +
                              std::to_string(numeric.field.offset + numeric.field.width) + ")";
    if (!number) {
      add(field + " is not a number: the viewer takes it as " + std::to_string(value));
    } else if (value < numeric.lowest || value > numeric.highest) {
      add(field + " is " + std::to_string(value) + ", outside " + std::to_string(numeric.lowest) +
          " to " + std::to_string(numeric.highest) + std::string(numeric.meaning));
    }
  }
  return found;
}

}  // namespace

std::vector<std::string> LineMessages::Shown() const {
  auto shown = shown_;
  std::vector<std::string> messages(shown.size());
  for (std::size_t i = messages.size(); i-- > 0; shown.pop()) {
    messages[i] = "line " + std::to_string(shown.top().first) + ": " + shown.top().second;
  }
  return messages;
}

void ParseRecordLines(std::string_view text, RecordLines& parsed) {
  parsed = {};
  // Every line but the last takes at least 97 bytes, so this is room enough for a good text.
  const std::size_t room = text.size() / (kRecordLength + 1) + 1;
  parsed.records.reserve(room);
  parsed.lines.reserve(room);
  std::size_t at = 0;
  std::uint32_t line = 0;
  while (at < text.size()) {
    ++line;
    const std::size_t newline = text.find('\n', at);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    std::size_t length = end - at;
    if (length > 0 && text[end - 1] == '\r') {
      --length;
    }
    const std::string_view record = text.substr(at, length);
    at = end + 1;
    if (length == 0) {
      continue;  // an empty line, as a text's last one often is
    }
    if (length != kRecordLength) {
      parsed.bad.Add(line, [&] {
        return "record is " + butil::Plural(length, "byte", "bytes") + ", not " +
               std::to_string(kRecordLength);
      });
      continue;
    }
    if (!Plain(record)) {
      if (std::string warnings = Warnings(record); !warnings.empty()) {
        parsed.warnings.Add(line, [&] { return std::move(warnings); });
      }
    }
    // A record is 96 bytes of any value, so its line's bytes are the record itself.
    parsed.records.push_back(reinterpret_cast<const Record*>(record.data()));
    parsed.lines.push_back(line);
  }
}

}  // namespace recordmanager
