// What each of the record manager's status codes (contract.h) means: one table, which Butil's
// messages and README.md's status table follow.
#pragma once

#include <string>
#include <string_view>

#include "recordmanager/contract/contract.h"
#include "recordmanager/contract/outcome.h"

namespace recordmanager {

// The status for a failed system call's errno: the one place that looks at errno values.
Status StatusFromErrno(int error);

// A failed system call's outcome: its status from its errno, the errno kept, and `detail`. An
// `error` of 0 is success.
Outcome SystemFailure(int error, std::string detail = {});

// The one-line description of `code`, or "unknown status" for a code not in the table.
std::string_view StatusText(Status code);

}  // namespace recordmanager
