/*
 * Answers the help and version options, or runs the viewer on the console that suits the standard
 * streams. EditionMain reads the arguments and either writes one text and returns, or hands the
 * profile to RunEdition. RunEdition puts the whole session into one function of a console, so the
 * terminal screen and the plain dialogue share the same launcher, platform, forecast file and
 * viewer. Those objects are built inside that function because the launcher's callbacks and the
 * forecast file need the console.
 */
#include "editions/edition_main.h"

#include <unistd.h>

#include <string>
#include <string_view>

#include "console/child_output.h"
#include "console/program_exit.h"
#include "console/terminal/plain_console.h"
#include "console/terminal/terminal_console.h"
#include "dossupport/fd_io.h"
#include "dossupport/posix_launcher.h"
#include "dossupport/program_arguments.h"
#include "dossupport/program_version.h"
#include "forecastdb/client_platform.h"
#include "forecastdb/forecast_file.h"
#include "viewer/product_settings.h"
#include "viewer/viewer_driver.h"

namespace editions {

// The line breaks are fixed while the inserted names vary in length, and the tests allow 79
// characters a line. The opening line has 34 characters before the edition and 36 after it, so a
// nine-character edition such as NYSE+AMEX fills it exactly.
std::string EditionUsage(const EditionProgram& program) {
  const std::string name(program.name);
  const std::string dataFile(program.profile.dataFileName);
  return "Usage: " + name + " [-h | --help | --version]\n" + "The ChartProphet forecast viewer, " +
         std::string(program.edition) +
         " edition: it shows the latest weekly\n"
         "forecast held for each ticker symbol typed.\n"
         "\n"
         "Run it in its own directory, with Btrieve, Butil and its data file " +
         dataFile +
         "\n"
         "beside it: it loads the record manager with ./Btrieve and reads the file there.\n"
         "On a terminal it draws an 80x25 screen; when standard input or output is not a\n"
         "terminal it runs the same dialogue in plain text. Other arguments are ignored.\n"
         "\n"
         "Keys:\n"
         "  a symbol, Enter     show its latest forecast\n"
         "  !, Enter            quit\n"
         "  Backspace, Ctrl-S   remove the last character\n"
         "  Escape, Ctrl-A      clear the line\n"
         "  Ctrl-D, Ctrl-F      bring back one or all of the rest of the previous line\n"
         "  Ctrl-C              end at once\n"
         "\n"
         "Exit codes: 0 after !, the end of input or a hang-up, " +
         std::to_string(console::kExitBreak) + " after Ctrl-C, " +
         std::to_string(console::kRunTimeErrorWriteFault) +
         "\n"
         "when the console output failed, " +
         std::to_string(console::kRunTimeErrorReadFault) + " when the console input failed.\n";
}

int EditionMain(const EditionProgram& program, int argc, const char* const* argv) {
  // Comes first so that later notices can begin with the name, as in "kestrel: could not run
  // ./Btrieve".
  console::SetProgramName(program.name);
  switch (dossupport::ReadProgramRequest(dossupport::ArgumentsAfterName(argc, argv),
                                         dossupport::OtherArguments::kIgnored)) {
    case dossupport::ProgramRequest::kHelp:
      return dossupport::ShowText(STDOUT_FILENO, EditionUsage(program), 0);
    case dossupport::ProgramRequest::kVersion:
      return dossupport::ShowText(STDOUT_FILENO, dossupport::VersionText(program.name), 0);
    case dossupport::ProgramRequest::kRun:
    // A bad-usage answer starts the viewer like a plain run, which keeps the rule that other
    // arguments are ignored.
    case dossupport::ProgramRequest::kBadUsage:
      break;
  }
  return RunEdition(program.profile);
}

int RunEdition(const viewer::EditionProfile& profile) {
  const auto body = [&profile](console::Console& console) {
    // A child program gets the terminal in the mode the program found it in; what it writes
    // is collected and shown on the console at the cursor once the program has the terminal
    // back, as on the text screen.
    std::string childOutput;
    // Declared after childOutput, which its callbacks hold by reference, so it is destroyed before
    // that string.
    dossupport::PosixLauncher launcher({
        .childOutput = [&childOutput](std::string_view bytes) { childOutput.append(bytes); },
        .beforeChild = [] { console::HandTerminalToChild(); },
        .afterChild =
            [&console, &childOutput] {
              console::TakeTerminalBack();
              // The terminal is already back at this point, so the console can draw. The clear
              // matters because a moved-from string has unspecified contents, and the next child's
              // bytes are appended to it.
              const std::string output = std::move(childOutput);
              childOutput.clear();
              console::WriteChildOutput(console, output);
            },
        // The screens stay as they are; what could not be run, and why, is said outside them.
        .notRun =
            [](const std::string& program, int error) {
              // A bare name gets "./" in front, so "Btrieve" is shown as "./Btrieve"; a name with
              // a slash is shown as it is.
              const std::string shown =
                  program.find('/') == std::string::npos ? "./" + program : program;
              console::WriteNotice("could not run " + shown + ": " +
                                   dossupport::SystemErrorText(error));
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
