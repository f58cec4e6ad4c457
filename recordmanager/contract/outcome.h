// How a step of the record manager ended, as it leaves a function of the record manager's
// libraries that can fail for more than one reason: the status a caller acts on, the system's
// error number behind a failed system call, and what a message says beyond the status.
#pragma once

#include <string>
#include <utility>

#include "recordmanager/contract/contract.h"

namespace recordmanager {

struct Outcome {
  Status status = kStatusSuccess;
  int systemError = 0;  // the errno behind the failure; 0 when no system call failed
  std::string detail;   // a sentence for messages; empty when the status says it all

  bool ok() const { return status == kStatusSuccess; }
};

// A failure of its own kind, with the sentence that says it. (A failed system call's outcome
// comes from SystemFailure, status.h.)
inline Outcome Failed(Status status, std::string detail = {}) {
  return {.status = status, .systemError = 0, .detail = std::move(detail)};
}

}  // namespace recordmanager
