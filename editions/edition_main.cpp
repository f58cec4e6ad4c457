#include "editions/edition_main.h"

#include <string>
#include <string_view>

#include "console/child_output.h"
#include "console/plain_console.h"
#include "console/terminal_console.h"
#include "dossupport/posix_launcher.h"
#include "editions/product_settings.h"
#include "forecastdb/client_platform.h"
#include "forecastdb/forecast_file.h"
#include "viewer/console_screens.h"
#include "viewer/viewer_driver.h"

namespace editions {

int RunEdition(const EditionProfile& profile) {
  const auto body = [&profile](console::Console& console) {
    viewer::ConsoleScreens screens(console);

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
                                          kProductSettings.supportTelephone);
    return viewer::RunViewer({console, profile, screens, forecastFile});
  };
  // On a terminal the exact screen; otherwise the plain-text dialogue.
  if (console::StandardStreamsAreTerminals())
    return console::RunTerminalConsole(body);
  return console::RunPlainConsole(body);
}

}  // namespace editions
