#include "viewer/viewer_driver.h"

#include <string>

#include "dossupport/text_utils.h"
#include "viewer/forecast_derivation.h"
#include "viewer/information_screens.h"
#include "viewer/report_screen.h"

namespace viewer {

void WaitForAnyKey(console::Console& console) {
  // One blocking wait instead of asking in a loop: the key stays pending all the same, and an
  // idle program uses no processor time.
  console.WaitForKey();
}

bool PromptForSymbol(console::Console& console, dossupport::Text& workingSymbol) {
  console.MoveCursor(1, 24);
  console.WriteText(std::string(72, ' '));
  console.MoveCursor(1, 25);
  console.WriteText(kSymbolPrompt);
  return console.ReadLine(workingSymbol);
}

int RunViewer(const ViewerContext& context) {
  console::Console& console = context.console;
  DampingDivisor = kDampingDivisorValue;

  ShowIntroductionScreen(console, context.profile);
  WaitForAnyKey(console);
  ShowCaveatScreen(console);
  context.forecastFile.StartRecordManager();
  context.forecastFile.OpenForecastFile();

  dossupport::Text workingSymbol;
  for (;;) {
    console.WriteLineEnd();
    bool haveLine = PromptForSymbol(console, workingSymbol);
    while (haveLine && workingSymbol.empty()) {
      haveLine = PromptForSymbol(console, workingSymbol);
    }
    if (!haveLine) {
      break;  // end of input: leave as "!" does
    }

    workingSymbol = dossupport::TrimText(workingSymbol);
    if (workingSymbol == "!") {
      break;
    }
    workingSymbol = dossupport::UpcaseText(dossupport::PadRight(workingSymbol, 6));

    if (context.forecastFile.FindLatestForecast(workingSymbol) != 0) {
      continue;
    }
    const ForecastRecord& found = context.forecastFile.RecordBuffer();
    // The whole TickerSymbol against the 6-character record symbol: a longer one never matches.
    if (workingSymbol == RecordSymbol(found)) {
      ShowForecastReport(console, found);
    } else {
      workingSymbol = dossupport::TrimText(workingSymbol);
      ShowNotFoundScreen(console, context.profile, workingSymbol);
    }
  }

  ShowFarewellScreen(console);
  context.forecastFile.CloseForecastFile();
  context.forecastFile.StopRecordManager();
  return 0;
}

}  // namespace viewer
