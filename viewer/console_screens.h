// The viewer's screens drawn on the console.
#pragma once

#include "console/console.h"
#include "viewer/viewer_parts.h"

namespace viewer {

// Binds the ViewerScreens interface to one console, so a driver written against the interface
// draws on it. The console is held by reference, not owned, and must outlive this object.
class ConsoleScreens : public ViewerScreens {
 public:
  explicit ConsoleScreens(console::Console& console) : console_(console) {}

  void ShowIntroductionScreen(const editions::EditionProfile& profile) override;
  void ShowCaveatScreen() override;
  void ShowForecastReport(const ForecastRecord& record) override;
  void ShowNotFoundScreen(const editions::EditionProfile& profile,
                          const dossupport::Text& symbol) override;
  void ShowFarewellScreen() override;

 private:
  console::Console& console_;
};

}  // namespace viewer
