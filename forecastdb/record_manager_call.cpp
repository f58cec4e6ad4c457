/*
 * Carries one operation to the record manager, through the dispatcher or directly. The first call
 * that finds it loaded under DOS 3 or later settles the route for the run, and the globals hand
 * that choice and the process identifier on to later calls.
 */
#include "forecastdb/record_manager_call.h"

namespace forecastdb {

std::uint16_t RecordManagerProcessId = 0;
bool MultiUserActive = false;
bool DosVersionProbed = false;

RecordManagerStatus CallRecordManager(RecordManagerPlatform& platform, std::int16_t operation,
                                      PositionBlock& positionBlock,
                                      std::span<std::uint8_t> dataBuffer, std::int16_t& dataLength,
                                      std::span<std::uint8_t> keyBuffer, std::int16_t keyNumber) {
  // Comes first so that an absent manager leaves the route unsettled and dataLength as it was.
  if (!platform.RecordManagerLoaded()) {
    return kStatusNotLoaded;
  }

  if (!DosVersionProbed) {
    if (platform.DosMajorVersion() >= 3) {
      DosVersionProbed = true;
      MultiUserActive = platform.ProbeDispatcher() == kDispatcherPresent;
    } else {
      // Asked again on the next call.
      MultiUserActive = false;
    }
  }

  ParameterBlock block{
      .dataBuffer = dataBuffer,
      .dataLength = static_cast<std::uint16_t>(dataLength),
      .positionBlock = positionBlock,
      .operation = operation,
      .keyBuffer = keyBuffer,
      .keyLength = recordmanager::kDeclaredKeyLength,
      .keyNumber = static_cast<std::uint8_t>(keyNumber & 0xFF),
      .status = 0,
      .interfaceId = recordmanager::kInterfaceId,
  };

  if (MultiUserActive) {
    DispatcherAnswer answer;
    // Retries have no limit; the identifier changes only after the loop, so each one repeats the
    // same request.
    for (;;) {
      const std::uint16_t ax =
          RecordManagerProcessId == 0 ? kDispatcherFirstRequest : kDispatcherRequest;
      answer = platform.DispatcherRequest(ax, RecordManagerProcessId, block);
      if (answer.al == 0) {
        break;
      }
      platform.WaitBeforeRetry();
    }
    // The first nonzero identifier is kept, and those in later answers are ignored.
    if (RecordManagerProcessId == 0) {
      RecordManagerProcessId = answer.bx;
    }
  } else {
    platform.DirectRequest(block);
  }

  dataLength = static_cast<std::int16_t>(block.dataLength);
  return block.status;
}

}  // namespace forecastdb
