// The include check: every #include "..." of the project's files held against the link arrows
// between its CMake targets, which the build writes out (cmake/TargetGraph.cmake), so that the
// arrows are declared once, in the CMake files, and no include runs across a missing one.
//
// A file belongs to the targets that list it among their sources; a header to those of the
// source of its name beside it (foo.h, foo.cpp), else to the libraries with sources in its
// folder. A file may include a file of its own target, or of a target its target may use: one
// it links, and what those pass on to their users (their PUBLIC and INTERFACE links; a PRIVATE
// link passes nothing on). A header that other targets reach, by their includes or through the
// target's own headers, may include only what the target passes on to its users.
#pragma once

#include <filesystem>
#include <istream>
#include <map>
#include <string>
#include <vector>

namespace includearrows {

struct Target {
  std::string type;  // as CMake names it: EXECUTABLE, STATIC_LIBRARY, INTERFACE_LIBRARY, ...
  std::filesystem::path directory;
  std::vector<std::filesystem::path> sources;
  std::vector<std::string> links;      // what the target links (LINK_LIBRARIES)
  std::vector<std::string> interface;  // what it passes on to its users
};
using Graph = std::map<std::string, Target>;

// Reads the graph as the build writes it, one fact a line:
//   target NAME TYPE DIRECTORY
//   source NAME PATH
//   link NAME OTHER
//   interface NAME OTHER       ($<LINK_ONLY:OTHER>, a PRIVATE link of a static library, passes
//                               nothing on and is left out)
// Names that are no target of the graph (imported targets, system libraries) are kept but
// never matter. False, with `error` naming the line, when a line is none of these.
bool ParseGraph(std::istream& in, Graph& graph, std::string& error);

// One line for each include that runs across a missing arrow or that no target holds, naming
// the file (relative to `root`), the line and the targets. Files under `skipped` (the build
// directory) are not looked at.
std::vector<std::string> CheckIncludes(const Graph& graph, const std::filesystem::path& root,
                                       const std::filesystem::path& skipped);

}  // namespace includearrows
