// The terminal's description from the terminfo database (ncurses), read into the capabilities
// the painter uses. The only file that calls the terminal library.
#pragma once

#include <optional>
#include <string>

#include "console/terminal/terminal_capabilities.h"

namespace console {

// The capabilities of the terminal type `name` (the value of TERM), padding left out: the
// terminals this program meets today do not need it. Nothing, with `problem` saying why, when
// the database has no such entry.
std::optional<TerminalCapabilities> ReadTerminfo(const std::string& name, std::string& problem);

}  // namespace console
