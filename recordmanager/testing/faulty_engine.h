// A storage engine that passes every call on to another one (the in-memory engine, say) but
// fails one of them on demand: the Nth storage call from the time it is armed, counted over the
// engine and every file it opened, gives the chosen status instead. For the tests of what runs
// on top of the engine: each storage call that fails must bring its status to the caller and
// leave things as they were.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "recordmanager/engine/storage_engine.h"

namespace recordmanager::testing {

class FaultyEngine : public StorageEngine {
 public:
  explicit FaultyEngine(StorageEngine& engine);

  // Starts counting from zero: the `nth` call from now on (Create, Open, and a file's
  // GetLessThanOrEqual, Count, Scan, InsertAll, ReplaceAll, LastUpdate and Check; 0 for none) fails
  // with `status` without reaching the engine. A failed search scribbles over the record it was
  // given, which its caller must not use.
  void Arm(std::uint64_t nth, Status status);
  // The calls counted since Arm, and whether the armed one has come.
  std::uint64_t Calls() const;
  bool Fired() const;

  Status Create(const std::string& path) override;
  Outcome Open(const std::string& path, OpenMode mode, std::unique_ptr<StorageFile>& file) override;

  struct State;

 private:
  StorageEngine& engine_;
  std::shared_ptr<State> state_;
};

}  // namespace recordmanager::testing
