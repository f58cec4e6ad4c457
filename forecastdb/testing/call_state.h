// The record manager call's state for the whole run, put back as a program starts with it, for
// tests that each act as a new run of the program.
#pragma once

#include "forecastdb/record_manager_call.h"

namespace forecastdb::testing {

inline void StartOfRun() {
  RecordManagerProcessId = 0;
  MultiUserActive = false;
  DosVersionProbed = false;
}

}  // namespace forecastdb::testing
