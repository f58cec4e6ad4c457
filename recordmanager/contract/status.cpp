/*
 * Turns errno values into the record manager's status codes, and status codes into text. A failed
 * system call goes through SystemFailure, which takes its status from StatusFromErrno and keeps
 * the errno and a detail beside it; StatusText later finds the wording for the status in a
 * constant table.
 */
#include "recordmanager/contract/status.h"

#include <array>
#include <cerrno>
#include <string>
#include <utility>

namespace recordmanager {

namespace {

struct StatusEntry {
  Status code;
  std::string_view text;
};

// The size is spelled out, so an added entry needs a higher number to compile, while too high a
// number would leave blank entries with code 0 at the end. The README's status table must have the
// same codes and wording, or status_test.cpp fails.
constexpr std::array<StatusEntry, 23> kTable{{
    {kStatusSuccess, "success"},
    {kStatusInvalidOperation, "invalid operation"},
    {kStatusIoError, "I/O error on the file"},
    {kStatusFileNotOpen, "file not open (the position block names no open file of this session)"},
    {kStatusKeyNotFound, "key not found (no key at or below the search key)"},
    {kStatusDuplicateKey, "duplicate key"},
    {kStatusInvalidKeyNumber, "invalid key number or open mode"},
    {kStatusInvalidFileName, "invalid file name"},
    {kStatusFileNotFound, "file not found"},
    {kStatusNotLoaded, "record manager not loaded"},
    {kStatusKeyBufferTooShort, "key buffer too short"},
    {kStatusDataBufferTooShort, "data buffer too short"},
    {kStatusNotForecastFile, "not a forecast file"},
    {kStatusUnsupportedDefinition, "file definition or format version not supported"},
    {kStatusFileCorrupt, "file is corrupt"},
    {kStatusFileLocked, "file is locked by another program"},
    {kStatusPermissionDenied, "permission denied"},
    {kStatusFileExists, "file already exists"},
    {kStatusTooManyOpenFiles, "too many open files in this session"},
    {kStatusDiskFull, "disk full"},
    {kStatusFileHasLinks, "file has more than one name (hard links)"},
    {kStatusServerUnreachable, "database server cannot be reached or did not answer in time"},
    {kStatusInternalError, "internal error of the record manager"},
}};

}  // namespace

// Several errno values share one status: a path that runs through something other than a directory
// (ENOTDIR) counts as not found, and an exhausted quota (EDQUOT) as a full disk. Values not
// listed, such as EIO, become the general I/O error.
Status StatusFromErrno(int error) {
  switch (error) {
    case 0:
      return kStatusSuccess;
    case ENOENT:
    case ENOTDIR:
      return kStatusFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kStatusPermissionDenied;
    case EEXIST:
      return kStatusFileExists;
    case ENOSPC:
    case EDQUOT:
      return kStatusDiskFull;
    case EISDIR:
      return kStatusNotForecastFile;
    case ENAMETOOLONG:
    case ELOOP:
      return kStatusInvalidFileName;
    default:
      return kStatusIoError;
  }
}

Outcome SystemFailure(int error, std::string detail) {
  return {.status = StatusFromErrno(error), .systemError = error, .detail = std::move(detail)};
}

// Scans from the top and returns the first match. The view points to a string literal, so it stays
// valid for the whole run.
std::string_view StatusText(Status code) {
  for (const StatusEntry& entry : kTable) {
    if (entry.code == code) {
      return entry.text;
    }
  }
  // No table entry may use this text: status_test.cpp takes it as the sign that a code has no
  // entry.
  return "unknown status";
}

}  // namespace recordmanager
