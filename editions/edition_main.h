// The entry point shared by both programs: everything but the profile they are built with.
#pragma once

#include <string>
#include <string_view>

#include "viewer/edition_profile.h"

namespace editions {

// One of the two programs: its name, the market its edition covers and its profile.
struct EditionProgram {
  std::string_view name;     // "kestrel"
  std::string_view edition;  // "OTC"
  const viewer::EditionProfile& profile;
};

// The program's main: --help and --version are answered on standard output without starting
// anything; any other argument is ignored and the viewer runs.
int EditionMain(const EditionProgram& program, int argc, const char* const* argv);

// What --help shows: what the program is, where it runs, its keys and its exit codes.
std::string EditionUsage(const EditionProgram& program);

int RunEdition(const viewer::EditionProfile& profile);

}  // namespace editions
