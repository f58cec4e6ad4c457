/*
 * Wraps a storage engine and the files it opens so that one chosen storage call fails while the
 * others reach the real engine. Arm sets a call number and a status; each counted method asks the
 * shared State first and passes the call on unless it gets a failure back. The engine and its
 * files hold the same State, so the count runs across them, and a file can go on counting after
 * this engine object is gone.
 */
#include "recordmanager/testing/faulty_engine.h"

#include <atomic>
#include <utility>

namespace recordmanager::testing {

struct FaultyEngine::State {
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> armed{0};
  std::atomic<Status> status{kStatusSuccess};
  std::atomic<bool> fired{false};

  // Counts one call; the status it must fail with, or kStatusSuccess.
  Status Count() {
    // Tests for equality, so one call fails and later ones go through again: armed with 3, calls 1
    // and 2 pass, 3 fails and 4 passes. The count is raised before it is compared and so starts at
    // 1, which is why an `armed` of 0 matches no call.
    if (++calls != armed.load()) {
      return kStatusSuccess;
    }
    fired = true;
    return status.load();
  }
};

namespace {

class FaultyFile final : public StorageFile {
 public:
  FaultyFile(std::unique_ptr<StorageFile> file, std::shared_ptr<FaultyEngine::State> state)
      : file_(std::move(file)), state_(std::move(state)) {}

  const FileDefinition& Definition() const override { return file_->Definition(); }

  Status GetLessThanOrEqual(const Key& key, Record& record) override {
    if (const Status failure = state_->Count(); failure != kStatusSuccess) {
      record.fill('#');
      return failure;
    }
    return file_->GetLessThanOrEqual(key, record);
  }

  // Has no status to fail with, so it is passed on uncounted and does not shift the numbers of
  // other calls.
  void Idle() override { file_->Idle(); }

  Status Count(std::uint64_t& count) override {
    const Status failure = state_->Count();
    return failure != kStatusSuccess ? failure : file_->Count(count);
  }

  Status Scan(const std::function<bool(const Record&)>& visit) override {
    const Status failure = state_->Count();
    return failure != kStatusSuccess ? failure : file_->Scan(visit);
  }

  // An armed failure leaves `failedIndex` as the caller set it and does not call `progress`.
  Outcome InsertAll(std::span<const Record* const> records, std::size_t& failedIndex,
                    const std::function<void(std::size_t)>& progress) override {
    const Status failure = state_->Count();
    return failure != kStatusSuccess ? Failed(failure)
                                     : file_->InsertAll(records, failedIndex, progress);
  }

  Outcome ReplaceAll(std::span<const Record* const> records, std::size_t& failedIndex,
                     const std::function<void(std::size_t)>& progress) override {
    const Status failure = state_->Count();
    return failure != kStatusSuccess ? Failed(failure)
                                     : file_->ReplaceAll(records, failedIndex, progress);
  }

  Status LastUpdate(UpdateNote& note) override {
    const Status failure = state_->Count();
    return failure != kStatusSuccess ? failure : file_->LastUpdate(note);
  }

  Status Check(const std::function<void(const std::string&)>& problem,
               std::uint64_t& records) override {
    const Status failure = state_->Count();
    return failure != kStatusSuccess ? failure : file_->Check(problem, records);
  }

 private:
  std::unique_ptr<StorageFile> file_;
  std::shared_ptr<FaultyEngine::State> state_;
};

}  // namespace

// Keeps a reference to `engine`, which must outlive this object.
FaultyEngine::FaultyEngine(StorageEngine& engine)
    : engine_(engine), state_(std::make_shared<State>()) {}

void FaultyEngine::Arm(std::uint64_t nth, Status status) {
  // Disarmed first, so that a call on another thread cannot match while the status and count are
  // being reset; the new number goes in last.
  state_->armed = 0;
  state_->fired = false;
  state_->status = status;
  state_->calls = 0;
  state_->armed = nth;
}

std::uint64_t FaultyEngine::Calls() const {
  return state_->calls.load();
}

bool FaultyEngine::Fired() const {
  return state_->fired.load();
}

Status FaultyEngine::Create(const std::string& path) {
  const Status failure = state_->Count();
  return failure != kStatusSuccess ? failure : engine_.Create(path);
}

Outcome FaultyEngine::Open(const std::string& path, OpenMode mode,
                           std::unique_ptr<StorageFile>& file) {
  // Emptied before the count, so an armed failure leaves the caller no earlier file.
  file.reset();
  if (const Status failure = state_->Count(); failure != kStatusSuccess) {
    return Failed(failure);
  }
  std::unique_ptr<StorageFile> opened;
  Outcome outcome = engine_.Open(path, mode, opened);
  // A null result stays null, so callers can still test `file`.
  if (opened) {
    file = std::make_unique<FaultyFile>(std::move(opened), state_);
  }
  return outcome;
}

}  // namespace recordmanager::testing
