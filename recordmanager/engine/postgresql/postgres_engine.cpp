#include "recordmanager/engine/postgresql/postgres_engine.h"

namespace recordmanager {
namespace {

// Not yet connected to any server: every open is refused until the engine is written.
class PostgresEngine final : public StorageEngine {
 public:
  explicit PostgresEngine(ServerLimits limits) : limits_(limits) {}
  Status Create(const std::string& /*path*/) override { return kStatusInvalidOperation; }
  Status Open(const std::string& /*path*/, OpenMode /*mode*/,
              std::unique_ptr<StorageFile>& /*file*/) override {
    return kStatusServerUnreachable;
  }

 private:
  ServerLimits limits_;
};

}  // namespace

std::unique_ptr<StorageEngine> MakePostgresEngine(ServerLimits limits) {
  return std::make_unique<PostgresEngine>(limits);
}

Outcome AttachSet(const link::Link& /*link*/, const ServerLimits& /*limits*/, bool& created) {
  created = false;
  return Failed(kStatusServerUnreachable, "the server engine is not written yet");
}

}  // namespace recordmanager
