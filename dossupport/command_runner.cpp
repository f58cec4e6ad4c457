#include "dossupport/command_runner.h"

#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "dossupport/text_utils.h"

extern char** environ;

namespace dossupport {

std::vector<std::string_view> ParameterWords(std::string_view parameterText) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < parameterText.size()) {
    while (at < parameterText.size() && parameterText[at] == kBlank) {
      ++at;
    }
    const std::size_t start = at;
    while (at < parameterText.size() && parameterText[at] != kBlank) {
      ++at;
    }
    if (at > start) {
      words.push_back(parameterText.substr(start, at - start));
    }
  }
  return words;
}

std::int16_t RunCommand(ProgramLauncher& launcher, Text command, bool useShell,
                        const ProgressRoutine& progress) {
  if (command.empty()) {
    useShell = true;
  }

  CommandPart programName;
  CommandPart parameterText;
  if (!useShell) {
    const std::string_view whole = command.view();
    const std::size_t blank = whole.find(kBlank);
    programName = whole.substr(0, blank);
    if (blank != std::string_view::npos) {
      parameterText = whole.substr(blank);
    }
  } else {
    programName = GetEnvString("COMSPEC");
    if (!command.empty()) {
      Text shellText = "/C ";
      shellText.Append(command.view());
      parameterText = shellText;
    }
  }

  // A child takes no memory from this program here, so there is nothing to lend and the
  // released amount that stage 1 reports is none.
  if (progress) {
    progress(0, 0);
  }
  if (command.empty() && progress) {
    progress(1, 0);
  }

  const std::int16_t result = launcher.Launch(programName, parameterText);

  if (progress) {
    if (!command.empty() || result != 0) {
      progress(2, 0);
    }
    progress(3, 0);
  }
  return result;
}

Text GetEnvString(Text name, const EnvironmentView& environment) {
  Text result;
  if (name.empty()) {
    return result;
  }
  name = UpcaseText(name);
  if (name.back() != '=') {
    name.Append('=');
  }
  // The entries come first, even for "==": an entry that begins with it is found like any
  // other. The program's path stands after the last entry and answers "==" only when no entry
  // does.
  for (const std::string_view stored : environment.entries) {
    // An entry is held as a short text, so only its first 255 characters take part.
    const Text entry(stored);
    if (entry.view().starts_with(name.view())) {
      return Text(entry.view().substr(name.size()));
    }
  }
  if (name == "==") {
    result = Text(environment.programPath);
  }
  return result;
}

Text GetEnvString(Text name) {
  std::vector<std::string_view> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  std::array<char, 4096> path{};
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
  const std::string_view programPath(path.data(),
                                     length > 0 ? static_cast<std::size_t>(length) : 0);
  return GetEnvString(name, EnvironmentView{entries, programPath});
}

}  // namespace dossupport
