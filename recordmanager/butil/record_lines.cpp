// A text split into record lines, each record looked at for what the viewer would make of it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "dossupport/text_utils.h"
#include "recordmanager/butil/butil.h"
#include "recordmanager/butil/butil_commands.h"
#include "viewer/layout/record_layout.h"

namespace recordmanager {

namespace {

// The numeric fields are the viewer's (kNumericFields), each checked within the span of values
// its encoding has. The fields of the forecasts 4 to 6 are never read, so they are not checked.
using viewer::kNumericFields;
using viewer::NumericField;

// What a message says the span of a percent or a change stands for.
std::string_view SpanMeaning(viewer::FieldKind kind) {
  switch (kind) {
    case viewer::FieldKind::kPercent:
      return " (-5000 to +4999 percent)";
    case viewer::FieldKind::kChange:
      return " (-50000 to +49999 thirty-seconds of a dollar)";
    case viewer::FieldKind::kDate:
    case viewer::FieldKind::kVolume:
    case viewer::FieldKind::kPrice:
      break;
  }
  return "";
}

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

// Whether `symbol` has bytes outside ASCII, which a user types only as code-page-437 characters
// that a terminal may not have.
bool HasNonAscii(std::string_view symbol) {
  return std::any_of(symbol.begin(), symbol.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The UTF-8 byte-order mark that some editors put at the start of a text.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The check of nearly every record: its numeric fields hold digits alone, so they are numbers
// within their spans, and its symbol is in capitals. Such a record needs no warning.
bool Plain(std::string_view record) {
  bool digits = true;
  for (std::size_t i = 0; i < kRecordLength; ++i) {
    digits &= !kInNumericField[i] || static_cast<unsigned char>(record[i] - '0') <= 9;
  }
  const std::string_view symbol = record.substr(0, viewer::kSymbolLength);
  return digits && !HasLowerCase(symbol) && !HasNonAscii(symbol);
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
  } else if (HasNonAscii(symbol)) {
    add("symbol \"" + butil::Printable(symbol) + "\" (bytes 1-" + std::to_string(symbol.size()) +
        ") has bytes outside ASCII (shown as ?), which few terminals let a user type");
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
    } else if (numeric.HasSpan() && (value < 0 || value > numeric.Highest())) {
      add(field + " is " + std::to_string(value) + ", outside 0 to " +
          std::to_string(numeric.Highest()) + std::string(SpanMeaning(numeric.kind)));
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
               std::to_string(kRecordLength) +
               (line == 1 && record.starts_with(kByteOrderMark)
                    ? ": the text begins with a UTF-8 byte-order mark (bytes EF BB BF), which an "
                      "editor added; save it without one"
                    : "");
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
