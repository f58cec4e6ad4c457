// What the viewer driver works with besides the console: the screens it shows and the forecast
// file it reads. Both are interfaces, so the driver's dialogue is tested against fakes.
#pragma once

#include <cstdint>

#include "dossupport/short_text.h"
#include "editions/edition_profile.h"
#include "viewer/forecast_record.h"

namespace viewer {

// A record manager status: 0 is success, 20 means the record manager is not loaded.
using RecordManagerStatus = std::int16_t;

class ViewerScreens {
 public:
  virtual ~ViewerScreens() = default;
  // Each draws its screen from a cleared screen.
  virtual void ShowIntroductionScreen(const editions::EditionProfile& profile) = 0;
  virtual void ShowCaveatScreen() = 0;
  virtual void ShowForecastReport(const ForecastRecord& record) = 0;
  virtual void ShowNotFoundScreen(const editions::EditionProfile& profile,
                                  const dossupport::Text& symbol) = 0;
  virtual void ShowFarewellScreen() = 0;
};

class ForecastFileAccess {
 public:
  virtual ~ForecastFileAccess() = default;
  // Runs the record manager's loader.
  virtual void StartRecordManager() = 0;
  // Opens the edition's data file; reports a failure on the console.
  virtual void OpenForecastFile() = 0;
  // Looks up the greatest key at or below the symbol's first 6 characters and "999999". On
  // status 0 the record is in RecordBuffer() until the next search. Writes nothing.
  virtual RecordManagerStatus FindLatestForecast(const dossupport::Text& tickerSymbol) = 0;
  virtual const ForecastRecord& RecordBuffer() const = 0;
  // Closes the file and runs the record manager's unload command; reports a failure.
  virtual void CloseForecastFile() = 0;
  // Issues the record manager's Stop; reports a failure.
  virtual void StopRecordManager() = 0;
};

}  // namespace viewer
