/*
 * Turns the viewer's file requests into record manager calls that share one position block, data
 * length, key number and status. The file is opened before searches and the close, which pass on
 * the same position block. Call stores each status and ReportError prints the stored one, so a
 * report has to come before the next call. Loading and unloading run as commands through the
 * launcher, while StopRecordManager makes a record manager call.
 */
#include "forecastdb/forecast_file.h"

#include <algorithm>
#include <string>

namespace forecastdb {
namespace {

constexpr std::int16_t kRecordLength = static_cast<std::int16_t>(recordmanager::kRecordLength);

}  // namespace

ForecastFile::ForecastFile(RecordManagerPlatform& platform, dossupport::ProgramLauncher& launcher,
                           console::Console& console, std::string_view dataFileName,
                           std::string_view supportTelephoneNumber)
    : platform_(platform),
      launcher_(launcher),
      console_(console),
      dataFileName_(dataFileName),
      supportTelephoneNumber_(supportTelephoneNumber) {}

RecordManagerStatus ForecastFile::Call(std::int16_t operation, std::span<std::uint8_t> dataBuffer,
                                       std::span<std::uint8_t> keyBuffer) {
  status_ = CallRecordManager(platform_, operation, positionBlock_, dataBuffer, dataLength_,
                              keyBuffer, keyNumber_);
  return status_;
}

// With status 12 a failed open prints " Error opening DataFile Status = 12", then the line with
// the telephone number.
void ForecastFile::ReportError(std::string_view errorText, std::string_view assistanceText) {
  console_.WriteLineEnd();
  console_.WriteText(errorText);
  console_.WriteLine(std::to_string(status_));
  console_.WriteText(assistanceText);
  console_.WriteText(supportTelephoneNumber_);
  console_.WriteLine(" for assistance.");
}

void ForecastFile::StartRecordManager() {
  dossupport::RunCommand(launcher_, kLoaderCommand, false);
}

void ForecastFile::OpenForecastFile() {
  dataLength_ = kRecordLength;
  // The buffer is one byte longer than the longest name copied, so a zero always follows the name.
  nameKeyBuffer_.fill(0);
  std::copy_n(dataFileName_.begin(), std::min(dataFileName_.size(), kDataFileNameLength),
              nameKeyBuffer_.begin());
  if (Call(kOperationOpen, scratchDataBuffer_, nameKeyBuffer_) != kStatusSuccess) {
    ReportError(" Error opening DataFile Status = ", " Please call ");
  }
}

viewer::RecordManagerStatus ForecastFile::FindLatestForecast(const dossupport::Text& tickerSymbol) {
  // A TickerSymbol has at least 6 characters; a longer one gives only its first 6 to the key.
  // No date text sorts after "999999", so the key sorts after every record of the symbol.
  searchKeyBuffer_.fill(' ');
  std::copy_n(tickerSymbol.data(), std::min<std::size_t>(tickerSymbol.size(), 6),
              searchKeyBuffer_.begin());
  // "ABC" gives "ABC   999999", which finds "ABC   930827" ahead of "ABC   930820".
  std::fill_n(searchKeyBuffer_.begin() + 6, 6, '9');
  keyNumber_ = 0;
  // When the symbol has no record, the search can succeed with one of a lower symbol, so the
  // status alone does not prove a match.
  return Call(kOperationGetLessThanOrEqual, recordBuffer_, searchKeyBuffer_);
}

void ForecastFile::CloseForecastFile() {
  // The close comes before the unload command, and its status is judged only afterwards, so a
  // failed close does not keep the command from running.
  const RecordManagerStatus closeStatus =
      Call(kOperationClose, scratchDataBuffer_, searchKeyBuffer_);
  dossupport::RunCommand(launcher_, kUnloadCommand, false);
  if (closeStatus != kStatusSuccess) {
    status_ = closeStatus;
    ReportError("  Error in CLOSE operation. Status = ", "  Call ");
  }
}

void ForecastFile::StopRecordManager() {
  // Offers the full scratch buffer again, whatever length an earlier call left.
  dataLength_ = kRecordLength;
  if (Call(kOperationStop, scratchDataBuffer_, nameKeyBuffer_) != kStatusSuccess) {
    ReportError(" Error removing Btrieve STATUS is ", " Please call ");
  }
}

}  // namespace forecastdb
