#include "forecastdb/client_platform.h"

#include <chrono>
#include <thread>

#include "recordmanager/session.h"
#include "recordmanager/status.h"

namespace forecastdb {

// The record manager call names the operations and the not-loaded status on its own side; the
// daemon must mean the same by them.
static_assert(kOperationOpen == recordmanager::kOperationOpen);
static_assert(kOperationClose == recordmanager::kOperationClose);
static_assert(kOperationGetLessThanOrEqual == recordmanager::kOperationGetLessOrEqual);
static_assert(kOperationStop == recordmanager::kOperationStop);
static_assert(kStatusNotLoaded == recordmanager::kStatusNotLoaded);

bool ClientPlatform::RecordManagerLoaded() {
  return session_.Alive() || session_.Connect();
}

DispatcherAnswer ClientPlatform::DispatcherRequest(std::uint16_t ax, std::uint16_t bx,
                                                   ParameterBlock& block) {
  recordmanager::CallBuffers buffers{
      .operation = block.operation,
      .positionBlock = block.positionBlock,
      .dataBuffer = block.dataBuffer,
      .dataLength = block.dataLength,
      // The real size of the caller's key buffer, not the 255 the interface declares.
      .keyBuffer = block.keyBuffer,
      .keyNumber = block.keyNumber,
  };
  recordmanager::CallReply reply;
  const std::uint16_t processId = ax == kDispatcherFirstRequest ? 0 : bx;
  if (!session_.Call(processId, buffers, reply)) {
    // The daemon went away during the request: the record manager is no longer loaded.
    block.status = kStatusNotLoaded;
    return {0, 0};
  }
  if (!reply.accepted)
    return {1, 0};
  block.status = reply.status;
  block.dataLength = buffers.dataLength;
  return {0, reply.processId};
}

void ClientPlatform::WaitBeforeRetry() {
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void ClientPlatform::DirectRequest(ParameterBlock& block) {
  DispatcherRequest(kDispatcherFirstRequest, 0, block);
}

}  // namespace forecastdb
