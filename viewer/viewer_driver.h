// The main line of each program: start-up, the query loop and the quit path.
#pragma once

#include "console/console.h"
#include "dossupport/short_text.h"
#include "viewer/edition_profile.h"
#include "viewer/forecast_file_access.h"

namespace viewer {

inline constexpr std::string_view kSymbolPrompt = " PLEASE ENTER TICKER SYMBOL, (OR ! TO QUIT): ";

struct ViewerContext {
  console::Console& console;
  const EditionProfile& profile;
  ForecastFileAccess& forecastFile;
};

// Runs the whole program after the console is ready and returns the quit path's exit code, 0.
// The break key and console failures end it by a console::ProgramEnd instead. End of input
// takes the quit path as "!" does.
int RunViewer(const ViewerContext& context);

// Returns once a key is pending, leaving it unread for the first prompt; blocks without using
// the processor. Returns at end of input too.
void WaitForAnyKey(console::Console& console);

// Blanks columns 1 to 72 of row 24, writes the prompt on row 25 and reads one line into
// `workingSymbol`. False at end of input.
bool PromptForSymbol(console::Console& console, dossupport::Text& workingSymbol);

}  // namespace viewer
