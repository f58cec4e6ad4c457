/*
 * Pins the wording of both profiles, then checks the layout rules they share. Exact lengths catch
 * a character lost from or added to a long line, which is hard to see in the source.
 */
#include <gtest/gtest.h>

#include <string>

#include "editions/edition_profiles.h"

namespace editions {
namespace {

TEST(EditionProfilesTest, TheTwoEditions) {
  EXPECT_EQ(kKestrelProfile.dataFileName, "#DSK_BTR.ROT");
  EXPECT_EQ(kOspreyProfile.dataFileName, "#DSK_BTR.RAN");
  EXPECT_EQ(kKestrelProfile.headline.size(), 77u);
  EXPECT_EQ(kOspreyProfile.headline.size(), 78u);
  EXPECT_EQ(kKestrelProfile.editionBanner.size(), 77u);
  EXPECT_EQ(kOspreyProfile.editionBanner.size(), 78u);
  EXPECT_EQ(kKestrelProfile.notFoundLabel, " SYMBOL: ");
  EXPECT_EQ(kOspreyProfile.notFoundLabel, " SYMBOL:");
  EXPECT_EQ(kKestrelProfile.notFoundAdvice.size(), 9u);
  EXPECT_EQ(kOspreyProfile.notFoundAdvice.size(), 7u);
  EXPECT_EQ(kKestrelProfile.siblingProgram, "OSPREY");
  EXPECT_EQ(kOspreyProfile.siblingProgram, "KESTREL");
}

TEST(EditionProfilesTest, LinesAreScreenLinesAndNameTheOtherEdition) {
  for (const viewer::EditionProfile* profile : {&kKestrelProfile, &kOspreyProfile}) {
    // Eight characters, a dot and three more, the longest name DOS allows.
    EXPECT_EQ(profile->dataFileName.size(), 12u);
    for (const std::string_view line :
         {profile->headline, profile->editionBanner, profile->notFoundLabel}) {
      EXPECT_EQ(line.front(), ' ') << line;
      EXPECT_LE(line.size(), 79u) << line;
    }
    for (const std::string_view line : profile->notFoundAdvice) {
      if (line.empty()) {
        continue;
      }
      EXPECT_EQ(line.front(), ' ') << line;
      EXPECT_LE(line.size(), 79u) << line;
    }
    // Builds the sibling's name in double quotes, as the advice prints it: OSPREY becomes
    // "OSPREY".
    std::string quoted(1, '"');
    quoted.append(profile->siblingProgram).push_back('"');
    // The last entry is blank, so the final line of text is the second from the end. The index
    // needs at least two entries, as the unsigned subtraction would wrap otherwise.
    const std::string_view last = profile->notFoundAdvice[profile->notFoundAdvice.size() - 2];
    EXPECT_NE(last.find(quoted + " and press <Enter>."), std::string_view::npos) << last;
    EXPECT_TRUE(profile->notFoundAdvice.back().empty());
  }
}

}  // namespace
}  // namespace editions
