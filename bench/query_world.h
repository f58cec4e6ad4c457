// What the benchmarks of the whole query share: a user's directory with the record manager's
// programs beside a forecast file of 1,000,000 records (250,000 symbols, 4 dates each, the
// sample file's figures), a record manager directory of its own, and a bare session on the same
// daemon for the lookup the viewer makes. Failures throw std::runtime_error.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include "recordmanager/testing/test_daemon.h"

namespace bench {

inline constexpr std::size_t kSymbols = 250000;
inline constexpr const char* kDates[] = {"251226", "260102", "260109", "260116"};  // oldest first
inline constexpr std::size_t kDateCount = std::size(kDates);
inline constexpr std::size_t kRecords = kSymbols * kDateCount;

// The bytes a search and its answer take on the wire, frames whole: what a bare socket round
// trip must move to stand beside a lookup.
struct SearchFrameSizes {
  std::size_t call = 0;
  std::size_t reply = 0;
};
SearchFrameSizes SearchFrames();

// Every symbol's records with the sample file's figures past the keys.
std::vector<recordmanager::Record> MakeQueryRecords(const std::string& sampleDataPath);

// The directory a user runs the viewer in: `Btrieve` and `Butil` linked beside the data file,
// RECORD_MANAGER_DIR a fresh directory for every child. The daemon is ended at the end.
struct RunDirectory {
  recordmanager::testing::TemporaryDirectory files;
  recordmanager::testing::RecordManagerDirectory managerDirectory;

  RunDirectory(const std::string& btrievePath, const std::string& butilPath);
  ~RunDirectory();
  std::string DataFile() const { return files.File("#DSK_BTR.ROT"); }
};

// A session of its own on the viewer's daemon, with the viewer's file open in it.
class BareClient {
 public:
  explicit BareClient(const std::string& dataFile);
  ~BareClient();
  // The key of the latest record of `symbol`: the search the viewer makes.
  std::string FindLatest(const std::string& symbol);

 private:
  recordmanager::testing::Caller caller_;
};

}  // namespace bench
