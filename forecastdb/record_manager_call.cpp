#include "forecastdb/record_manager_call.h"

namespace forecastdb {

RecordManagerStatus CallRecordManager(RecordManagerLink& link, std::int16_t operation,
                                      PositionBlock& positionBlock,
                                      std::span<std::uint8_t> dataBuffer, std::int16_t& dataLength,
                                      std::span<std::uint8_t> keyBuffer, std::int16_t keyNumber) {
  RecordManagerPlatform& platform = link.platform;
  if (!platform.RecordManagerLoaded())
    return kStatusNotLoaded;

  if (!link.DosVersionProbed) {
    if (platform.DosMajorVersion() >= 3) {
      link.DosVersionProbed = true;
      link.MultiUserActive = platform.ProbeDispatcher() == kDispatcherPresent;
    } else {
      // Asked again on the next call.
      link.MultiUserActive = false;
    }
  }

  ParameterBlock block{
      .dataBuffer = dataBuffer,
      .dataLength = static_cast<std::uint16_t>(dataLength),
      .positionBlock = positionBlock,
      .operation = operation,
      .keyBuffer = keyBuffer,
      .keyLength = 255,
      .keyNumber = static_cast<std::uint8_t>(keyNumber & 0xFF),
      .status = 0,
      .interfaceId = 0x6176,
  };

  if (link.MultiUserActive) {
    DispatcherAnswer answer;
    for (;;) {
      const std::uint16_t ax =
          link.RecordManagerProcessId == 0 ? kDispatcherFirstRequest : kDispatcherRequest;
      answer = platform.DispatcherRequest(ax, link.RecordManagerProcessId, block);
      if (answer.al == 0)
        break;
      platform.WaitBeforeRetry();
    }
    if (link.RecordManagerProcessId == 0)
      link.RecordManagerProcessId = answer.bx;
  } else {
    platform.DirectRequest(block);
  }

  dataLength = static_cast<std::int16_t>(block.dataLength);
  return block.status;
}

}  // namespace forecastdb
