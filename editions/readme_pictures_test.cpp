// The README's pictures of the screens are what the program draws: the introduction and the
// report of ABC from the sample data, as kestrel shows them on the 80x25 screen. Each picture
// is the code block after a line `<!-- screen: NAME -->`, the 25 rows framed by `|`, between
// two lines of `+` and 80 `-`. The report's notice and ordering lines are the product settings
// in force, so the pictures hold for a build with the default settings, and are checked only
// in such a build.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/output.h"
#include "console/program_exit.h"
#include "console/screen_model.h"
#include "console/testing/scripted_keys.h"
#include "editions/edition_profiles.h"
#include "viewer/forecast_derivation.h"
#include "viewer/testing/memory_forecast_file.h"
#include "viewer/viewer_driver.h"

namespace {

// The sample records of the OTC edition, answering Get Less Than or Equal as the file does.
class SampleFile : public viewer::testing::MemoryForecastFile {
 public:
  explicit SampleFile(const std::string& text) {
    std::ifstream in(text);
    for (std::string record; std::getline(in, record);) {
      Put(record);
    }
  }
};

// The screen model, keeping what is shown each time the program waits for keys.
class SnapshotOutput : public console::ModelOutput {
 public:
  bool Flush() override {
    snapshots.push_back(screen());
    return true;
  }
  std::vector<console::ScreenModel> snapshots;
};

std::string Framed(const console::ScreenModel& screen) {
  std::string edge = "+";
  edge.append(console::kScreenColumns, '-').append("+\n");
  std::string picture = edge;
  for (int row = 1; row <= console::kScreenRows; ++row) {
    picture.append("|").append(console::RowText(screen, row)).append("|\n");
  }
  return picture.append(edge);
}

// The code block after the marker of `name`, without its fences; empty when there is none.
std::string Picture(const std::string& readme, const std::string& name) {
  const std::string marker = "<!-- screen: " + name + " -->\n```\n";
  const std::size_t from = readme.find(marker);
  if (from == std::string::npos) {
    return "";
  }
  const std::size_t begin = from + marker.size();
  const std::size_t end = readme.find("```\n", begin);
  return end == std::string::npos ? "" : readme.substr(begin, end - begin);
}

TEST(ReadmePicturesTest, AreTheScreensKestrelDraws) {
  if (!PRODUCT_SETTINGS_ARE_DEFAULTS) {
    GTEST_SKIP() << "the product settings are not the defaults the README shows";
  }
  viewer::DampingDivisor = viewer::kDampingDivisorValue;
  SampleFile file(DATA_DIR "/otc_forecasts.txt");
  ASSERT_GT(file.size(), 0u);
  SnapshotOutput output;
  console::ScriptedKeys keys({" ", "abc\n", "!\n"});
  console::Console console(output, keys);
  ASSERT_EQ(console::RunProgram([&] {
              return viewer::RunViewer({console, editions::kKestrelProfile, file});
            }),
            0);

  std::string introduction;
  std::string report;
  for (const console::ScreenModel& screen : output.snapshots) {
    const std::string shown = Framed(screen);
    if (introduction.empty() &&
        shown.find(editions::kKestrelProfile.editionBanner) != std::string::npos) {
      introduction = shown;
    }
    if (shown.find(" STOCK TICKER SYMBOL: ABC ") != std::string::npos) {
      report = shown;
    }
  }
  ASSERT_FALSE(introduction.empty());
  ASSERT_FALSE(report.empty());

  std::ifstream in(README_PATH);
  std::stringstream readme;
  readme << in.rdbuf();
  EXPECT_EQ(Picture(readme.str(), "introduction"), introduction)
      << "the README's introduction should read:\n"
      << introduction;
  EXPECT_EQ(Picture(readme.str(), "report"), report) << "the README's report should read:\n"
                                                     << report;
}

}  // namespace
