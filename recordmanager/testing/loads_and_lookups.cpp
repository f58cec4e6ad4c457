#include "recordmanager/testing/loads_and_lookups.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "recordmanager/contract.h"

extern char** environ;

namespace recordmanager::testing {

std::string RecordText(const std::string& key, char fill) {
  std::string line = key;
  line.resize(kKeyLength, ' ');
  line.append(kRecordLength - kKeyLength, fill);
  line.replace(12, 30 - 12, 30 - 12, '0');  // volume, percents 1 to 3
  line.replace(42, 57 - 42, 57 - 42, '0');  // changes 1 to 3
  line.replace(72, 96 - 72, 96 - 72, '0');  // prices
  return line;
}

pid_t StartButil(const std::string& program, const std::vector<std::string>& arguments,
                 const std::string& errors) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv = {const_cast<char*>("Butil")};
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void CopyInPlace(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
}

void Findings::Wrong(const std::string& what) {
  std::lock_guard lock(mutex);
  ++wrongCount;
  if (wrong.size() < 10) {
    wrong.push_back(what);
  }
}

}  // namespace recordmanager::testing
