// What each of the record manager's status codes (contract.h) means: one table, which Butil's
// messages and README.md's status table follow.
#pragma once

#include <string_view>

#include "recordmanager/contract/contract.h"

namespace recordmanager {

// The status for a failed system call's errno: the one place that looks at errno values.
Status StatusFromErrno(int error);

// The one-line description of `code`, or "unknown status" for a code not in the table.
std::string_view StatusText(Status code);

}  // namespace recordmanager
