/*
 * Sorts a command line into one request by comparing whole arguments exactly, and writes the text
 * that answers it.
 */
#include "dossupport/program_arguments.h"

#include "dossupport/fd_io.h"

namespace dossupport {

ProgramRequest ReadProgramRequest(std::span<const char* const> arguments, OtherArguments others,
                                  std::string* problem) {
  const auto option = [](std::string_view argument) {
    if (argument == "--help" || argument == "-h") {
      return ProgramRequest::kHelp;
    }
    if (argument == "--version") {
      return ProgramRequest::kVersion;
    }
    return ProgramRequest::kBadUsage;
  };
  if (others == OtherArguments::kRefused) {
    if (arguments.empty()) {
      return ProgramRequest::kRun;
    }
    // With two or more arguments the first is not examined: `--help --version` is refused, and the
    // message names the second.
    const ProgramRequest request =
        arguments.size() == 1 ? option(arguments[0]) : ProgramRequest::kBadUsage;
    if (request == ProgramRequest::kBadUsage && problem != nullptr) {
      // One argument that is no option, or an option followed by more.
      *problem = arguments.size() == 1
                     ? "unknown option \"" + std::string(arguments[0]) + "\""
                     : "unexpected argument \"" + std::string(arguments[1]) + "\"";
    }
    return request;
  }
  // Here kBadUsage only means "not an option" and is passed over, so `x --version -h` yields
  // kVersion.
  for (const char* argument : arguments) {
    const ProgramRequest request = option(argument);
    if (request != ProgramRequest::kBadUsage) {
      return request;
    }
  }
  return ProgramRequest::kRun;
}

int ShowText(int fd, std::string_view text, int exitCode) {
  // Comes before the write, so that a reader that is gone shows as a failed write. That turns 0
  // into 1 but leaves 2 as it is.
  IgnoreBrokenPipes();
  if (!WriteAll(fd, text).ok() && exitCode == 0) {
    return 1;
  }
  return exitCode;
}

}  // namespace dossupport
