#include "forecastdb/client_platform.h"

#include <chrono>
#include <thread>

namespace forecastdb {

bool ClientPlatform::RecordManagerLoaded() {
  // A held session counts as loaded without asking; a daemon that has gone since shows when
  // the request cannot be carried out.
  return session_.Connected() || session_.Connect();
}

DispatcherAnswer ClientPlatform::DispatcherRequest(std::uint16_t, std::uint16_t,
                                                   ParameterBlock& block) {
  // The connection tells the daemon whose request it is, so the identifier held is not sent;
  // the daemon's answer brings the session's own.
  std::uint16_t processId = 0;
  if (!session_.Call(block, processId)) {
    // No daemon carried it out, or the daemon went away during the request: the record manager
    // is no longer loaded. The block keeps the length offered.
    block.status = kStatusNotLoaded;
  }
  return {0, processId};
}

void ClientPlatform::WaitBeforeRetry() {
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void ClientPlatform::DirectRequest(ParameterBlock& block) {
  DispatcherRequest(kDispatcherFirstRequest, 0, block);
}

}  // namespace forecastdb
