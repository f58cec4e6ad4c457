// The record manager platform of this system: the resident record manager is the user's
// daemon, reached through one client session. "Loaded" means a connection to its socket is
// held and alive or can be made now; the multi-user dispatcher is always there, and a busy
// answer is waited out with a short sleep.
#pragma once

#include "forecastdb/record_manager_call.h"
#include "recordmanager/client/client.h"

namespace forecastdb {

class ClientPlatform : public RecordManagerPlatform {
 public:
  bool RecordManagerLoaded() override;
  // Version 3 and later have the dispatcher.
  std::uint8_t DosMajorVersion() override { return 7; }
  std::uint8_t ProbeDispatcher() override { return kDispatcherPresent; }
  DispatcherAnswer DispatcherRequest(std::uint16_t ax, std::uint16_t bx,
                                     ParameterBlock& block) override;
  void WaitBeforeRetry() override;
  // Not reached while the dispatcher answers the probe; carried the same way all the same.
  void DirectRequest(ParameterBlock& block) override;

 private:
  recordmanager::ClientSession session_;
};

}  // namespace forecastdb
