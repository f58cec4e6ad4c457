// The one routine through which every record manager operation is issued. It tests whether the
// record manager is loaded, chooses between the multi-user dispatcher and the direct call once
// per run, fills the parameter block, retries while the dispatcher is busy, and copies back the
// data length. The platform underneath is an interface: the socket client of the resident
// record manager, or a scripted fake in the tests.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace forecastdb {

using RecordManagerStatus = std::int16_t;

inline constexpr RecordManagerStatus kStatusSuccess = 0;
// Produced here, never by the record manager: it is not loaded.
inline constexpr RecordManagerStatus kStatusNotLoaded = 20;

inline constexpr std::int16_t kOperationOpen = 0;
inline constexpr std::int16_t kOperationClose = 1;
inline constexpr std::int16_t kOperationGetLessThanOrEqual = 11;
inline constexpr std::int16_t kOperationStop = 25;

inline constexpr std::size_t kPositionBlockSize = 128;
using PositionBlock = std::array<std::uint8_t, kPositionBlockSize>;

// What the routine hands the record manager for one operation, built afresh for every call.
struct ParameterBlock {
  std::span<std::uint8_t> dataBuffer;
  std::uint16_t dataLength = 0;  // in: offered; out: what the record manager returned
  std::span<std::uint8_t, kPositionBlockSize> positionBlock;
  std::int16_t operation = 0;
  // The caller's key buffer at its real size. The interface declares every key buffer 255 bytes
  // long (keyLength), but the transport carries keyBuffer.size() bytes and never more, so no
  // answer can reach past the caller's buffer.
  std::span<std::uint8_t> keyBuffer;
  std::uint8_t keyLength = 255;
  std::uint8_t keyNumber = 0;
  RecordManagerStatus status = 0;  // written by the record manager
  std::uint16_t interfaceId = 0x6176;
};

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

// The routine's state for the whole run.
struct RecordManagerLink {
  RecordManagerPlatform& platform;
  std::uint16_t RecordManagerProcessId = 0;  // 0: none held yet
  bool MultiUserActive = false;
  bool DosVersionProbed = false;
};

// Issues one operation and returns its status: the record manager's own, or kStatusNotLoaded
// with nothing else touched. The data length comes back in `dataLength`, also on failure.
RecordManagerStatus CallRecordManager(RecordManagerLink& link, std::int16_t operation,
                                      PositionBlock& positionBlock,
                                      std::span<std::uint8_t> dataBuffer, std::int16_t& dataLength,
                                      std::span<std::uint8_t> keyBuffer, std::int16_t keyNumber);

}  // namespace forecastdb
