// kestrel on an emulated terminal for the end-to-end tests: run in a directory laid out as a
// user's, taken past its introduction to the first prompt, and asked for symbols there.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "console/testing/pty_session.h"

namespace editions::testing {

inline constexpr const char* kPrompt = " PLEASE ENTER TICKER SYMBOL, (OR ! TO QUIT):";

// kestrel in `directory`, in the C.UTF-8 locale, with `environment` ("NAME=value") added to or
// replacing the test's own.
console::PtyProgram Kestrel(const std::string& directory,
                            const std::vector<std::string>& environment = {});

// Starts kestrel as Kestrel() has it and goes past the introduction (Enter) to the caveat and
// the first prompt; the test fails when a step does not come.
std::unique_ptr<console::PtySession> StartKestrel(const std::string& directory,
                                                  const std::vector<std::string>& environment = {});

// The report's row that names the symbol and the date of its forecast.
std::string ReportRow(const std::string& symbol, const std::string& date);

// Types a line and waits until the prompt is back on row 25 with `row` showing `text`.
bool Query(console::PtySession& session, const std::string& line, int row, const std::string& text);

}  // namespace editions::testing
