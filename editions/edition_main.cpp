#include "editions/edition_main.h"

#include "console/plain_console.h"
#include "console/terminal_console.h"
#include "viewer/console_screens.h"
#include "viewer/viewer_driver.h"

namespace editions {
namespace {

// The forecast file as the viewer sees it while no record manager is reachable: every search
// fails, so every symbol brings the prompt back.
class NoForecastFile : public viewer::ForecastFileAccess {
 public:
  void StartRecordManager() override {}
  void OpenForecastFile() override {}
  viewer::RecordManagerStatus FindLatestForecast(const dossupport::Text&) override {
    return kNotLoaded;
  }
  const viewer::ForecastRecord& RecordBuffer() const override { return record_; }
  void CloseForecastFile() override {}
  void StopRecordManager() override {}

 private:
  static constexpr viewer::RecordManagerStatus kNotLoaded = 20;
  viewer::ForecastRecord record_;
};

}  // namespace

int RunEdition(const EditionProfile& profile) {
  const auto body = [&profile](console::Console& console) {
    viewer::ConsoleScreens screens(console);
    NoForecastFile forecastFile;
    return viewer::RunViewer({console, profile, screens, forecastFile});
  };
  // On a terminal the exact screen; otherwise the plain-text dialogue.
  if (console::StandardStreamsAreTerminals())
    return console::RunTerminalConsole(body);
  return console::RunPlainConsole(body);
}

}  // namespace editions
