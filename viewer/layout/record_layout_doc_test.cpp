#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "viewer/layout/record_layout.h"

namespace viewer {
namespace {

// A field as a document writes it down: its first and last byte, counted from 1, and its name.
struct DocumentedField {
  std::size_t first;
  std::size_t last;
  std::string name;

  bool operator==(const DocumentedField&) const = default;
};

std::ostream& operator<<(std::ostream& out, const DocumentedField& field) {
  return out << field.first << "-" << field.last << " " << field.name;
}

// The fields of a document, in its order: every line that matches `row`, whose groups are the
// first byte, the last byte and the name.
std::vector<DocumentedField> FieldsOf(const std::string& path, const std::regex& row) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::vector<DocumentedField> fields;
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (std::regex_match(line, match, row)) {
      fields.push_back({std::stoul(match[1].str()), std::stoul(match[2].str()), match[3].str()});
    }
  }
  return fields;
}

// The document's fields cover the record from its first byte to its last without a gap, the
// symbol first, and every field the viewer reads stands where the layout puts it, under the
// name the messages give it.
void ExpectTheLayout(const std::vector<DocumentedField>& fields, const std::string& document) {
  SCOPED_TRACE(document);
  ASSERT_FALSE(fields.empty());
  EXPECT_EQ(fields.front(), (DocumentedField{1, kSymbolLength, "symbol"}));
  std::size_t next = 1;
  for (const DocumentedField& field : fields) {
    EXPECT_EQ(field.first, next) << field;
    EXPECT_LE(field.first, field.last) << field;
    next = field.last + 1;
  }
  EXPECT_EQ(next - 1, recordmanager::kRecordLength);
  for (const NumericField& numeric : kNumericFields) {
    const DocumentedField expected{numeric.field.offset + 1,
                                   numeric.field.offset + numeric.field.width,
                                   std::string(numeric.name)};
    EXPECT_TRUE(std::find(fields.begin(), fields.end(), expected) != fields.end())
        << "not written down: " << expected;
  }
}

TEST(RecordLayoutDocTest, TheTextFormatIsWrittenDownAsTheCodeLaysItOut) {
  // doc/text-format.md: a table row "| 13-18 | `volumeHundreds` | ... |".
  const std::vector<DocumentedField> doc =
      FieldsOf(PROJECT_SOURCE_DIR "/doc/text-format.md",
               std::regex(R"(\| ([0-9]+)-([0-9]+) \| `([A-Za-z0-9]+)` \|.*)"));
  // Butil(1): a tag line "13\-18 \fBvolumeHundreds\fR" of the TEXT FORMAT section.
  const std::vector<DocumentedField> page =
      FieldsOf(PROJECT_SOURCE_DIR "/packaging/man/Butil.1.in",
               std::regex(R"(([0-9]+)\\-([0-9]+) \\fB([A-Za-z0-9]+)\\fR)"));
  ExpectTheLayout(doc, "doc/text-format.md");
  ExpectTheLayout(page, "Butil.1.in");
  EXPECT_EQ(doc, page);
}

}  // namespace
}  // namespace viewer
