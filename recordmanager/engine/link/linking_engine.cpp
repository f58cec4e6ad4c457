#include "recordmanager/engine/link/linking_engine.h"

#include <memory>
#include <string>
#include <utility>

#include "recordmanager/engine/link/link_file.h"

namespace recordmanager {

namespace {

class LinkingEngine : public StorageEngine {
 public:
  LinkingEngine(std::unique_ptr<StorageEngine> files, std::unique_ptr<StorageEngine> links)
      : files_(std::move(files)), links_(std::move(links)) {}

  Status Create(const std::string& path) override { return files_->Create(path); }

  Outcome Open(const std::string& path, OpenMode mode,
               std::unique_ptr<StorageFile>& file) override {
    return (link::IsLinkFile(path) ? *links_ : *files_).Open(path, mode, file);
  }

 private:
  std::unique_ptr<StorageEngine> files_;
  std::unique_ptr<StorageEngine> links_;
};

}  // namespace

std::unique_ptr<StorageEngine> MakeLinkingEngine(std::unique_ptr<StorageEngine> files,
                                                 std::unique_ptr<StorageEngine> links) {
  return std::make_unique<LinkingEngine>(std::move(files), std::move(links));
}

}  // namespace recordmanager
