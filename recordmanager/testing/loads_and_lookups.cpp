/*
 * Builds the records that numbered states add to a file, reads a file's records back for
 * comparison, and gives tests a child process, file copies and a shared list of wrong answers.
 * PointKey and StateFill feed StateAdds, whose lines RecordText pads to full records; StateRecords
 * joins and sorts several states, in the form FileRecords returns, so the two can be compared
 * directly.
 */
#include "recordmanager/testing/loads_and_lookups.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "recordmanager/contract/contract.h"
#include "recordmanager/engine/sqlite/sqlite_engine.h"

// POSIX leaves it to the program to declare this; StartButil hands it on so the child gets the
// same environment.
extern char** environ;

namespace recordmanager::testing {

// A longer key is cut to kKeyLength. Each replacement puts in as many bytes as it takes out (12 to
// 29, 42 to 56, 72 to 95), so later offsets and the record's length stay right.
std::string RecordText(const std::string& key, char fill) {
  std::string line = key;
  line.resize(kKeyLength, ' ');
  line.append(kRecordLength - kKeyLength, fill);
  line.replace(12, 30 - 12, 30 - 12, '0');  // volume, percents 1 to 3
  line.replace(42, 57 - 42, 57 - 42, '0');  // changes 1 to 3
  line.replace(72, 96 - 72, 96 - 72, '0');  // prices
  return line;
}

// Prefix P, point 3 and state 42 give "P03   000042", 12 characters. The zero padding makes text
// order follow state order, as long as points stay below 100 and states below 1000000.
std::string PointKey(char prefix, int point, int state) {
  char key[32];
  std::snprintf(key, sizeof key, "%c%02d   %06d", prefix, point, state);
  return key;
}

char StateFill(int state) {
  return static_cast<char>('a' + state % 26);
}

std::vector<std::string> StateAdds(char prefix, int points, int filler, int state) {
  std::vector<std::string> lines;
  for (int point = 0; point < points; ++point) {
    lines.push_back(RecordText(PointKey(prefix, point, state), StateFill(state)));
  }
  for (int i = 0; i < filler; ++i) {
    char key[32];
    // Multiplying by 7919 scatters the keys instead of adding them in order: 0, 7919, 15838, and
    // for i = 127, 1005713 wraps to 005713. As 7919 shares no factor with 1000000, keys do not
    // repeat within a state. The product must fit an int, which holds for `filler` up to 271182.
    std::snprintf(key, sizeof key, "F%05d%06d", state, (i * 7919) % 1000000);
    lines.push_back(RecordText(key, StateFill(state)));
  }
  return lines;
}

std::vector<std::string> StateRecords(char prefix, int points, int filler, int first, int last) {
  std::vector<std::string> all;
  for (int state = first; state <= last; ++state) {
    const std::vector<std::string> adds = StateAdds(prefix, points, filler, state);
    all.insert(all.end(), adds.begin(), adds.end());
  }
  // Keys lead the lines and differ, so sorting whole lines sorts by key.
  std::sort(all.begin(), all.end());
  return all;
}

std::vector<Record> AsRecords(const std::vector<std::string>& lines) {
  std::vector<Record> records(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::copy_n(lines[i].begin(), std::min(lines[i].size(), kRecordLength), records[i].begin());
  }
  return records;
}

std::vector<std::string> FileRecords(const std::string& path, std::string& failure) {
  auto engine = MakeSqliteEngine();
  std::unique_ptr<StorageFile> file;
  std::vector<std::string> records;
  Status status = engine->Open(path, OpenMode::kReadOnlyUse, file).status;
  std::uint64_t checked = 0;
  std::string problem;
  if (status == kStatusSuccess) {
    // The check can succeed as a call and still report damage, so both `status` and `problem` are
    // tested below; `problem` keeps the last report.
    status = file->Check([&](const std::string& p) { problem = p; }, checked);
  }
  if (status == kStatusSuccess && problem.empty()) {
    status = file->Scan([&](const Record& record) {
      records.emplace_back(record.begin(), record.end());
      return true;
    });
  }
  if (status != kStatusSuccess || !problem.empty()) {
    failure = "cannot read " + path + ": status " + std::to_string(status) + " " + problem;
    // Drops what a scan gathered before it failed, so a partial list is not taken for the file.
    records.clear();
  }
  return records;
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
    // The pointers borrow from `arguments`, which outlives the spawn call; posix_spawn does not
    // change the strings, so the cast is harmless.
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    // The value of `pid` is unspecified after a failed spawn.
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

// The count goes on past the ten texts kept, so a flood of errors stays readable.
void Findings::Wrong(const std::string& what) {
  std::lock_guard lock(mutex);
  ++wrongCount;
  if (wrong.size() < 10) {
    wrong.push_back(what);
  }
}

}  // namespace recordmanager::testing
