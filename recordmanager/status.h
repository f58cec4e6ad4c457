// The record manager's status codes: one table, the single source of the codes the daemon, the
// client and Butil return. 0 and 20 keep the meaning the viewer relies on: 0 is success, 20 is
// produced on the caller's side when no record manager answers. README.md lists the same table.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace recordmanager {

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
inline constexpr Status kStatusInternalError = 40;

struct StatusEntry {
  Status code;
  std::string_view text;
};

// Every code with a one-line description, in ascending order.
std::span<const StatusEntry> StatusTable();

// The status for a failed system call's errno: the one place that looks at errno values.
Status StatusFromErrno(int error);

// The description of `code`, or "unknown status" for a code not in the table.
std::string_view StatusText(Status code);

}  // namespace recordmanager
