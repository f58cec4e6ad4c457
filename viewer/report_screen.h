// The forecast report: one full screen of 24 rows for a found record, drawn from a cleared
// screen and leaving the cursor at the start of row 25, so the next line end scrolls the whole
// report up one row, clear of the prompt.
#pragma once

#include <array>
#include <string>

#include "console/console.h"
#include "viewer/forecast_derivation.h"
#include "viewer/forecast_record.h"

namespace viewer {

inline constexpr int kReportRows = 24;

// The report's rows, top to bottom; an empty row is a bare line end. A value wider than its
// field is written in full and moves the rest of its row to the right.
std::array<std::string, kReportRows> ForecastReportRows(const ForecastFigures& figures);

// Decodes the record, derives its figures with the program's DampingDivisor and draws the
// report.
void ShowForecastReport(console::Console& console, const ForecastRecord& record);

}  // namespace viewer
