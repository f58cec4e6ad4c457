#include "editions/edition_main.h"

#include <string>
#include <string_view>

#include "console/child_output.h"
#include "console/plain_console.h"
#include "console/terminal_console.h"
#include "dossupport/posix_launcher.h"
#include "forecastdb/client_platform.h"
#include "forecastdb/forecast_file.h"
#include "viewer/product_settings.h"
#include "viewer/viewer_driver.h"

namespace editions {

int RunEdition(const viewer::EditionProfile& profile) {
  const auto body = [&profile](console::Console& console) {
    // A child program gets the terminal in the mode the program found it in; what it writes
    // is collected and shown on the console at the cursor once the program has the terminal
    // back, as on the text screen.
    std::string childOutput;
    dossupport::PosixLauncher launcher({
        .childOutput = [&childOutput](std::string_view bytes) { childOutput.append(bytes); },
        .beforeChild = [] { console::HandTerminalToChild(); },
        .afterChild =
            [&console, &childOutput] {
              console::TakeTerminalBack();
              const std::string output = std::move(childOutput);
              childOutput.clear();
              console::WriteChildOutput(console, output);
            },
    });

    forecastdb::ClientPlatform platform;
    forecastdb::ForecastFile forecastFile(platform, launcher, console, profile.dataFileName,
                                          viewer::kProductSettings.supportTelephone);
    return viewer::RunViewer({console, profile, forecastFile});
  };
  // On a terminal the exact screen; otherwise the plain-text dialogue.
  if (console::StandardStreamsAreTerminals()) {
    return console::RunTerminalConsole(body);
  }
  return console::RunPlainConsole(body);
}

}  // namespace editions
