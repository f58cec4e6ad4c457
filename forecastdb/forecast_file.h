// Everything the viewer does with its forecast file and the record manager that holds it:
// starting the record manager, opening the edition's file, finding the latest forecast for a
// symbol, closing the file with the unload command, and stopping the record manager. Failed
// opens, closes and stops are reported on the console; a search only returns its status.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "console/console.h"
#include "dossupport/command_runner.h"
#include "forecastdb/record_manager_call.h"
#include "viewer/forecast_file_access.h"

namespace forecastdb {

inline constexpr std::string_view kLoaderCommand = "Btrieve";
inline constexpr std::string_view kUnloadCommand = "Butil -stop";
// A data file name: 12 characters, no drive or directory.
inline constexpr std::size_t kDataFileNameLength = 12;

class ForecastFile : public viewer::ForecastFileAccess {
 public:
  ForecastFile(RecordManagerPlatform& platform, dossupport::ProgramLauncher& launcher,
               console::Console& console, std::string_view dataFileName,
               std::string_view supportTelephoneNumber);

  void StartRecordManager() override;
  void OpenForecastFile() override;
  viewer::RecordManagerStatus FindLatestForecast(const dossupport::Text& tickerSymbol) override;
  const viewer::ForecastRecord& RecordBuffer() const override { return recordBuffer_; }
  void CloseForecastFile() override;
  void StopRecordManager() override;

 private:
  RecordManagerStatus Call(std::int16_t operation, std::span<std::uint8_t> dataBuffer,
                           std::span<std::uint8_t> keyBuffer);
  void ReportError(std::string_view errorText, std::string_view assistanceText);

  RecordManagerPlatform& platform_;
  dossupport::ProgramLauncher& launcher_;
  console::Console& console_;
  std::string_view dataFileName_;
  std::string_view supportTelephoneNumber_;

  // The file state, all zero at start.
  PositionBlock positionBlock_{};
  viewer::ForecastRecord recordBuffer_{};
  std::int16_t dataLength_ = 0;
  std::array<std::uint8_t, kDataFileNameLength + 1> nameKeyBuffer_{};  // the name and a zero
  std::array<std::uint8_t, viewer::kForecastKeyLength> searchKeyBuffer_{};
  std::array<std::uint8_t, viewer::kForecastRecordLength> scratchDataBuffer_{};
  std::int16_t keyNumber_ = 0;
  RecordManagerStatus status_ = 0;
};

}  // namespace forecastdb
