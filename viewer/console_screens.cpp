#include "viewer/console_screens.h"

namespace viewer {

void ConsoleScreens::ShowIntroductionScreen(const editions::EditionProfile& profile) {
  console_.ClearScreen();
  console_.WriteLine(profile.headline);
  console_.WriteLine(profile.editionBanner);
  console_.WriteLine(" ********************** PRESS ANY KEY TO CONTINUE **********************.");
}

void ConsoleScreens::ShowCaveatScreen() {
  console_.ClearScreen();
  console_.WriteLine(" ********* IMPORTANT CAVEAT !!: ********** (PLEASE READ THIS!) ********* ");
}

void ConsoleScreens::ShowForecastReport(const ForecastRecord& record) {
  console_.ClearScreen();
  console_.WriteLine(record.symbol());
}

void ConsoleScreens::ShowNotFoundScreen(const editions::EditionProfile& profile,
                                        const dossupport::Text& symbol) {
  console_.ClearScreen();
  console_.WriteText(profile.notFoundLabel);
  console_.WriteText(symbol.view());
  console_.WriteLine(profile.notFoundSuffix);
}

void ConsoleScreens::ShowFarewellScreen() {
  console_.ClearScreen();
  console_.WriteLine(" WE THANK YOU FOR USING ChartProphet(tm).");
}

}  // namespace viewer
