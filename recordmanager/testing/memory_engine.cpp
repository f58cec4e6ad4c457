/*
 * Keeps each file as an ordered map from key to record in a Contents that the engine's table and
 * the opened MemoryFile objects share. Open looks the path up and hands out a MemoryFile on those
 * contents; Put places new contents under the path, while files already open go on with the old
 * ones. The engine's mutex guards its tables and the contents' mutex guards what is inside; where
 * both are held, the engine's is taken first. InsertAll and ReplaceAll build their result aside,
 * so a refused batch changes nothing.
 */
#include "recordmanager/testing/memory_engine.h"

#include <algorithm>
#include <atomic>
#include <ctime>

namespace recordmanager::testing {

struct MemoryEngine::Contents {
  std::mutex mutex;
  std::map<Key, Record> records;
  Status searchFailure = kStatusSuccess;
  // Atomic because MemoryFile's constructor and destructor change it, and OpenCount reads it,
  // without holding the mutex above.
  std::atomic<int> openFiles = 0;
  UpdateNote lastUpdate;
};

namespace {

Key KeyOf(const Record& record) {
  Key key{};
  std::copy_n(record.begin(), kKeyLength, key.begin());
  return key;
}

class MemoryFile final : public StorageFile {
 public:
  explicit MemoryFile(std::shared_ptr<MemoryEngine::Contents> contents)
      : contents_(std::move(contents)) {
    ++contents_->openFiles;
  }
  ~MemoryFile() override { --contents_->openFiles; }

  const FileDefinition& Definition() const override { return definition_; }

  Status GetLessThanOrEqual(const Key& key, Record& record) override {
    std::lock_guard lock(contents_->mutex);
    if (contents_->searchFailure != kStatusSuccess) {
      return contents_->searchFailure;
    }
    // upper_bound finds the first key above the one sought, so the answer is the entry before it.
    // With keys 10, 20 and 30, a search for 25 or for 20 lands on 30 and steps back to 20; a
    // search for 5 lands on the first entry, and there is nothing before it. An empty map ends the
    // same way, as its begin is its end.
    auto at = contents_->records.upper_bound(key);
    if (at == contents_->records.begin()) {
      return kStatusKeyNotFound;
    }
    const auto& [foundKey, found] = *std::prev(at);
    if (KeyOf(found) != foundKey) {
      return kStatusFileCorrupt;
    }
    record = found;
    return kStatusSuccess;
  }

  Status Count(std::uint64_t& count) override {
    std::lock_guard lock(contents_->mutex);
    count = contents_->records.size();
    return kStatusSuccess;
  }

  // The visitor runs under the contents' mutex, which is not recursive, so it must not call back
  // into a file on the same contents. A visitor that returns false ends the scan with success, and
  // damage beyond that point goes unseen.
  Status Scan(const std::function<bool(const Record&)>& visit) override {
    std::lock_guard lock(contents_->mutex);
    for (const auto& [key, record] : contents_->records) {
      if (KeyOf(record) != key) {
        return kStatusFileCorrupt;
      }
      if (!visit(record)) {
        break;
      }
    }
    return kStatusSuccess;
  }

  Outcome InsertAll(std::span<const Record* const> records, std::size_t& failedIndex,
                    const std::function<void(std::size_t)>& progress) override {
    std::lock_guard lock(contents_->mutex);
    std::map<Key, Record> added;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const Key key = KeyOf(*records[i]);
      // Refuses a key the file already holds and one that came earlier in the batch: inserting B,
      // C, B into a file without them fails with failedIndex 2 and adds none of them.
      if (contents_->records.count(key) != 0 || !added.emplace(key, *records[i]).second) {
        failedIndex = i;
        return Failed(kStatusDuplicateKey);
      }
    }
    // The loop has shown that no key clashes, so merge moves all the new entries across.
    contents_->records.merge(added);
    Noted(false, records.size());
    if (progress) {
      progress(records.size());
    }
    return {};
  }

  Outcome ReplaceAll(std::span<const Record* const> records, std::size_t& failedIndex,
                     const std::function<void(std::size_t)>& progress) override {
    std::lock_guard lock(contents_->mutex);
    std::map<Key, Record> replacement;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (!replacement.emplace(KeyOf(*records[i]), *records[i]).second) {
        failedIndex = i;
        return Failed(kStatusDuplicateKey);
      }
    }
    // The old records leave with the local map when it goes out of scope. An empty batch is
    // accepted and empties the file.
    contents_->records.swap(replacement);
    Noted(true, records.size());
    if (progress) {
      progress(records.size());
    }
    return {};
  }

  Status LastUpdate(UpdateNote& note) override {
    std::lock_guard lock(contents_->mutex);
    note = contents_->lastUpdate;
    return kStatusSuccess;
  }

  // All this engine can find damaged is a record kept under a key it does not begin with.
  Status Check(const std::function<void(const std::string&)>& problem,
               std::uint64_t& records) override {
    std::lock_guard lock(contents_->mutex);
    records = contents_->records.size();
    // Unlike Scan, this goes on past a damaged record, and the damage is told through `problem`
    // alone: the status stays success.
    for (const auto& [key, record] : contents_->records) {
      if (KeyOf(record) != key) {
        problem("record of key \"" + PrintableKey(key) + "\" begins with \"" +
                PrintableKey(KeyOf(record)) + "\"");
      }
    }
    return kStatusSuccess;
  }

 private:
  // Under the contents' mutex.
  void Noted(bool replaced, std::size_t records) {
    contents_->lastUpdate = {.known = true,
                             .replaced = replaced,
                             .unixSeconds = static_cast<std::int64_t>(std::time(nullptr)),
                             .records = records};
  }

  // Shared ownership keeps the contents alive for this file after Put has replaced them in the
  // engine.
  std::shared_ptr<MemoryEngine::Contents> contents_;
  FileDefinition definition_;
};

}  // namespace

Status MemoryEngine::Create(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (files_.count(path) != 0) {
    return kStatusFileExists;
  }
  files_[path] = std::make_shared<Contents>();
  return kStatusSuccess;
}

Outcome MemoryEngine::Open(const std::string& path, OpenMode, std::unique_ptr<StorageFile>& file) {
  file.reset();
  std::lock_guard lock(mutex_);
  // Looked up before the files, so a path set to fail gives its status even when there is no file
  // there.
  const auto failed = failedOpens_.find(path);
  if (failed != failedOpens_.end()) {
    return Failed(failed->second);
  }
  const auto found = files_.find(path);
  if (found == files_.end()) {
    return Failed(kStatusFileNotFound);
  }
  file = std::make_unique<MemoryFile>(found->second);
  return {};
}

void MemoryEngine::Put(const std::string& path, const std::vector<Record>& records) {
  auto contents = std::make_shared<Contents>();
  for (const Record& record : records) {
    // Of records with the same key the last one stays, where InsertAll would refuse the batch.
    contents->records[KeyOf(record)] = record;
  }
  std::lock_guard lock(mutex_);
  files_[path] = std::move(contents);
}

void MemoryEngine::Damage(const std::string& path, const Key& key, const Record& record) {
  std::lock_guard lock(mutex_);
  const auto found = files_.find(path);
  if (found != files_.end()) {
    std::lock_guard contentsLock(found->second->mutex);
    found->second->records[key] = record;
  }
}

void MemoryEngine::SetLastUpdate(const std::string& path, const UpdateNote& note) {
  std::lock_guard lock(mutex_);
  const auto found = files_.find(path);
  if (found != files_.end()) {
    std::lock_guard contentsLock(found->second->mutex);
    found->second->lastUpdate = note;
  }
}

void MemoryEngine::FailOpens(const std::string& path, Status status) {
  std::lock_guard lock(mutex_);
  if (status == kStatusSuccess) {
    failedOpens_.erase(path);
  } else {
    failedOpens_[path] = status;
  }
}

// The status is kept in the contents, so a path without a file is ignored and a later Put, which
// makes new contents, lifts it. FailOpens keeps its status by path and needs no file.
void MemoryEngine::FailSearches(const std::string& path, Status status) {
  std::lock_guard lock(mutex_);
  const auto found = files_.find(path);
  if (found != files_.end()) {
    std::lock_guard contentsLock(found->second->mutex);
    found->second->searchFailure = status;
  }
}

int MemoryEngine::OpenCount() const {
  std::lock_guard lock(mutex_);
  int count = 0;
  for (const auto& [path, contents] : files_) {
    count += contents->openFiles;
  }
  return count;
}

}  // namespace recordmanager::testing
