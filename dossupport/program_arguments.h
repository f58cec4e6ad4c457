// What a program's command line asks for: its usual run, its help, its version, or nothing it
// understands. The programs take no arguments of their own beyond --help (or -h) and --version.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace dossupport {

enum class ProgramRequest { kRun, kHelp, kVersion, kBadUsage };

// How a program treats an argument that is neither --help nor --version.
enum class OtherArguments {
  kIgnored,  // skipped: the first --help or --version decides, else the usual run
  kRefused,  // none may be given: the usual run without arguments, or exactly one option
};

// `arguments` are those after the program's name. For kBadUsage, `problem` (when given) receives
// what is wrong, naming the argument: `unknown option "-x"` or `unexpected argument "x"`.
ProgramRequest ReadProgramRequest(std::span<const char* const> arguments, OtherArguments others,
                                  std::string* problem = nullptr);

// The arguments after the program's name, from main's `argc` and `argv`.
inline std::span<const char* const> ArgumentsAfterName(int argc, const char* const* argv) {
  return argc > 0 ? std::span<const char* const>(argv + 1, argv + argc)
                  : std::span<const char* const>();
}

// Writes `text` on `fd` and returns `exitCode`; 1 instead of 0 when the text cannot be written,
// so that a help or version that was lost is not taken for one that was shown.
int ShowText(int fd, std::string_view text, int exitCode);

}  // namespace dossupport
