// A storage engine that keeps its files in memory, for the tests of what runs on top of the
// engine (the daemon's sessions) without a database. Files are made by Create or Put; a path can
// be set to fail its opens or its searches with a given status, and a file can be damaged by a
// record kept under a key it does not begin with, which its reads and Check find.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "recordmanager/engine/storage_engine.h"

namespace recordmanager::testing {

class MemoryEngine : public StorageEngine {
 public:
  Status Create(const std::string& path) override;
  Outcome Open(const std::string& path, OpenMode mode, std::unique_ptr<StorageFile>& file) override;

  // Makes (or replaces) the file at `path` with `records`.
  void Put(const std::string& path, const std::vector<Record>& records);
  // Makes `note` the last update the file at `path` keeps.
  void SetLastUpdate(const std::string& path, const UpdateNote& note);
  // Keeps `record` under `key` in the file at `path`: damage, unless the record begins with it.
  void Damage(const std::string& path, const Key& key, const Record& record);
  // Opens of `path` fail with `status` (kStatusSuccess lifts it).
  void FailOpens(const std::string& path, Status status);
  // Searches in files opened from `path` fail with `status` (kStatusSuccess lifts it).
  void FailSearches(const std::string& path, Status status);
  // How many files of the engine are open now.
  int OpenCount() const;

  struct Contents;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Contents>> files_;
  std::map<std::string, Status> failedOpens_;
};

}  // namespace recordmanager::testing
