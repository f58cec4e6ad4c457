// A forecast file held in memory for tests of what runs on top of one: it answers a search as
// the record manager does, with the record of the greatest key at or below the symbol's first
// 6 characters and "999999". The record manager's other calls do nothing; a test that wants to
// see them overrides them.
#pragma once

#include <cstddef>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "recordmanager/contract/contract.h"
#include "viewer/forecast_file_access.h"
#include "viewer/forecast_record.h"
#include "viewer/testing/record_text.h"

namespace viewer::testing {

class MemoryForecastFile : public ForecastFileAccess {
 public:
  // Adds a 96-byte record (or replaces the one of its key).
  void Put(std::string_view record) {
    records_[std::string(record.substr(0, kForecastKeyLength))] = MakeForecastRecord(record);
  }
  std::size_t size() const { return records_.size(); }

  void StartRecordManager() override {}
  void OpenForecastFile() override {}
  RecordManagerStatus FindLatestForecast(const dossupport::Text& tickerSymbol) override {
    const auto at = records_.upper_bound(tickerSymbol.str().substr(0, kSymbolLength) + "999999");
    if (at == records_.begin()) {
      return recordmanager::kStatusKeyNotFound;
    }
    buffer_ = std::prev(at)->second;
    return recordmanager::kStatusSuccess;
  }
  const ForecastRecord& RecordBuffer() const override { return buffer_; }
  void CloseForecastFile() override {}
  void StopRecordManager() override {}

 private:
  std::map<std::string, ForecastRecord> records_;
  ForecastRecord buffer_;
};

}  // namespace viewer::testing
