/*
 * Forwards the viewer's screen calls to free functions of the same names, passing the stored
 * console and the caller's arguments on.
 */
#include "viewer/console_screens.h"

#include "viewer/information_screens.h"
#include "viewer/report_screen.h"

namespace viewer {

void ConsoleScreens::ShowIntroductionScreen(const editions::EditionProfile& profile) {
  // The viewer:: qualifier is needed: inside the member, the bare name would find the member
  // itself and hide the free function.
  viewer::ShowIntroductionScreen(console_, profile);
}

void ConsoleScreens::ShowCaveatScreen() {
  viewer::ShowCaveatScreen(console_);
}

void ConsoleScreens::ShowForecastReport(const ForecastRecord& record) {
  viewer::ShowForecastReport(console_, record);
}

void ConsoleScreens::ShowNotFoundScreen(const editions::EditionProfile& profile,
                                        const dossupport::Text& symbol) {
  viewer::ShowNotFoundScreen(console_, profile, symbol);
}

void ConsoleScreens::ShowFarewellScreen() {
  viewer::ShowFarewellScreen(console_);
}

}  // namespace viewer
