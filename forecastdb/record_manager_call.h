// The one routine through which every record manager operation is issued. It tests whether the
// record manager is loaded, chooses between the multi-user dispatcher and the direct call once
// per run, fills the parameter block, retries while the dispatcher is busy, and copies back the
// data length. The platform underneath is an interface: the socket client of the resident
// record manager, or a scripted fake in the tests. The operation codes, statuses, position
// block and parameter block are the record manager's own (recordmanager/contract/contract.h).
#pragma once

#include <cstdint>
#include <span>

#include "recordmanager/contract/contract.h"

namespace forecastdb {

using RecordManagerStatus = recordmanager::Status;
using recordmanager::ParameterBlock;
using recordmanager::PositionBlock;

using recordmanager::kStatusNotLoaded;  // produced here, never by the record manager
using recordmanager::kStatusSuccess;

using recordmanager::kOperationClose;
using recordmanager::kOperationGetLessThanOrEqual;
using recordmanager::kOperationOpen;
using recordmanager::kOperationStop;

struct DispatcherAnswer {
  std::uint8_t al = 0;   // 0: accepted and carried out; anything else: busy
  std::uint16_t bx = 0;  // the process identifier
};

inline constexpr std::uint16_t kDispatcherFirstRequest = 0xAB01;  // no process identifier held
inline constexpr std::uint16_t kDispatcherRequest = 0xAB02;       // with the identifier in BX
inline constexpr std::uint8_t kDispatcherPresent = 0x4D;

class RecordManagerPlatform {
 public:
  virtual ~RecordManagerPlatform() = default;
  // The loaded test, made on every call.
  virtual bool RecordManagerLoaded() = 0;
  virtual std::uint8_t DosMajorVersion() = 0;
  // The low byte of the dispatcher's answer to the probe; kDispatcherPresent when it is there.
  virtual std::uint8_t ProbeDispatcher() = 0;
  virtual DispatcherAnswer DispatcherRequest(std::uint16_t ax, std::uint16_t bx,
                                             ParameterBlock& block) = 0;
  // A short pause before a busy dispatcher is asked again (it never spins).
  virtual void WaitBeforeRetry() = 0;
  virtual void DirectRequest(ParameterBlock& block) = 0;
};

// The routine's state for the whole run: set as calls find the record manager, never reset.
extern std::uint16_t RecordManagerProcessId;  // 0: none held yet
extern bool MultiUserActive;
extern bool DosVersionProbed;

// Issues one operation through `platform` and returns its status: the record manager's own, or
// kStatusNotLoaded with nothing else touched. The data length comes back in `dataLength`, also
// on failure.
RecordManagerStatus CallRecordManager(RecordManagerPlatform& platform, std::int16_t operation,
                                      PositionBlock& positionBlock,
                                      std::span<std::uint8_t> dataBuffer, std::int16_t& dataLength,
                                      std::span<std::uint8_t> keyBuffer, std::int16_t keyNumber);

}  // namespace forecastdb
