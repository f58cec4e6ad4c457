// Running another program as a child, directly or through the command interpreter, and looking
// up the program's environment.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "dossupport/short_text.h"

namespace dossupport {

// Program names and parameter texts are cut to this many characters.
inline constexpr std::size_t kCommandPartMax = 127;
using CommandPart = ShortText<kCommandPartMax>;

// Starts child programs. The POSIX launcher spawns a process; tests record the calls.
class ProgramLauncher {
 public:
  virtual ~ProgramLauncher() = default;
  // Runs the program named exactly `programName` (relative to the current directory when it
  // has no directory part; no search along a path, no extension added) with the words of
  // `parameterText` as its arguments, and returns once it has ended: 0 when it ran, otherwise
  // the platform's error code for why it could not be started (2 when there is no such file).
  virtual std::int16_t Launch(const CommandPart& programName, const CommandPart& parameterText) = 0;
};

// Called at fixed points of a run: stage 0 before the child starts, stage 1 for the empty
// command only, right after stage 0; stage 2 after the run unless the empty command ran the
// command interpreter successfully; stage 3 after every run.
using ProgressRoutine = std::function<void(std::uint8_t stage, std::uint16_t value)>;

// Runs `command`: directly, its program name everything before the first blank and its
// parameter text the rest from that blank on; or with `useShell` (always for the empty
// command) the command interpreter named by COMSPEC with "/C " and the command. Returns 0 when
// the child ran (its own exit code is not reported) or the launcher's error code.
std::int16_t RunCommand(ProgramLauncher& launcher, Text command, bool useShell,
                        const ProgressRoutine& progress = {});

// The words of a parameter text: its runs of characters other than blanks.
std::vector<std::string_view> ParameterWords(std::string_view parameterText);

// An environment to look names up in: entries of the form NAME=value, and the running
// program's own full path.
struct EnvironmentView {
  std::span<const std::string_view> entries;
  std::string_view programPath;
};

// The value of the first entry whose name equals `name` upper-cased (the entries themselves
// are compared as stored, case-sensitively), or the empty text; "==" gives the program path.
Text GetEnvString(Text name, const EnvironmentView& environment);

// GetEnvString over the process's own environment; "==" gives the path of the running
// program's executable.
Text GetEnvString(Text name);

}  // namespace dossupport
