// The forecast file as the viewer driver sees it: an interface, so that the driver's dialogue
// is tested against a fake file.
#pragma once

#include "dossupport/short_text.h"
#include "recordmanager/contract/contract.h"
#include "viewer/forecast_record.h"

namespace viewer {

// A record manager status: 0 is success, 20 means the record manager is not loaded.
using RecordManagerStatus = recordmanager::Status;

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
