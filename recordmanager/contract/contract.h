// What a caller and the record manager agree on: the operation codes, the status values, the
// position block, the lengths of a forecast record and its key, and the parameter block that
// carries one operation. The viewer's record manager call, the client session and the daemon
// all take these from here, so a change to the contract is one edit. Nothing here depends on
// how the record manager stores its files.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace recordmanager {

// The status of every operation. 0 is success; 20 (not loaded) is produced on the caller's side
// when no record manager answers; every other code is the record manager's own (status.h
// describes each one).
using Status = std::int16_t;

inline constexpr Status kStatusSuccess = 0;
inline constexpr Status kStatusInvalidOperation = 1;
inline constexpr Status kStatusIoError = 2;
inline constexpr Status kStatusFileNotOpen = 3;
inline constexpr Status kStatusKeyNotFound = 4;
inline constexpr Status kStatusDuplicateKey = 5;
inline constexpr Status kStatusInvalidKeyNumber = 6;
inline constexpr Status kStatusInvalidFileName = 11;
inline constexpr Status kStatusFileNotFound = 12;
inline constexpr Status kStatusNotLoaded = 20;
inline constexpr Status kStatusKeyBufferTooShort = 21;
inline constexpr Status kStatusDataBufferTooShort = 22;
inline constexpr Status kStatusNotForecastFile = 30;
inline constexpr Status kStatusUnsupportedDefinition = 31;
inline constexpr Status kStatusFileCorrupt = 32;
inline constexpr Status kStatusFileLocked = 33;
inline constexpr Status kStatusPermissionDenied = 34;
inline constexpr Status kStatusFileExists = 35;
inline constexpr Status kStatusTooManyOpenFiles = 36;
inline constexpr Status kStatusDiskFull = 37;
inline constexpr Status kStatusFileHasLinks = 38;
inline constexpr Status kStatusServerUnreachable = 39;
inline constexpr Status kStatusInternalError = 40;

// The longest the record manager waits for another program's lock on a file before the call
// fails with kStatusFileLocked. A caller waits longer than this for an answer.
inline constexpr std::chrono::milliseconds kLockWaitLimit{10000};

// The operations the record manager carries out; any other code gets kStatusInvalidOperation.
inline constexpr std::int16_t kOperationOpen = 0;
inline constexpr std::int16_t kOperationClose = 1;
inline constexpr std::int16_t kOperationGetLessThanOrEqual = 11;
inline constexpr std::int16_t kOperationStop = 25;

// A forecast record and its key 0, the record's first 12 bytes.
inline constexpr std::size_t kRecordLength = 96;
inline constexpr std::size_t kKeyLength = 12;
using Record = std::array<std::uint8_t, kRecordLength>;
using Key = std::array<std::uint8_t, kKeyLength>;

// The caller's area for one open file. The record manager keeps its state for the file there;
// the caller never reads or writes it.
inline constexpr std::size_t kPositionBlockSize = 128;
using PositionBlock = std::array<std::uint8_t, kPositionBlockSize>;

// What every parameter block declares: a key buffer of 255 bytes, whatever its real size, and
// the interface identifier ("va" in memory order).
inline constexpr std::uint8_t kDeclaredKeyLength = 255;
inline constexpr std::uint16_t kInterfaceId = 0x6176;

// One operation as the caller hands it over, built afresh for every call. The buffers are the
// caller's own.
struct ParameterBlock {
  std::span<std::uint8_t> dataBuffer;
  std::uint16_t dataLength = 0;  // in: offered; out: what the record manager returned
  std::span<std::uint8_t, kPositionBlockSize> positionBlock;
  std::int16_t operation = 0;
  // The caller's key buffer at its real size. The interface declares every key buffer 255 bytes
  // long (keyLength), but only keyBuffer.size() bytes are ever read or written, so no answer
  // can reach past the caller's buffer.
  std::span<std::uint8_t> keyBuffer;
  std::uint8_t keyLength = kDeclaredKeyLength;
  std::uint8_t keyNumber = 0;
  Status status = 0;  // written by the record manager
  std::uint16_t interfaceId = kInterfaceId;
};

}  // namespace recordmanager
