// What the tests that load or install files under running lookups share: records written as
// Butil -load takes them, the states a file goes through and what a file holds, the real Butil
// started as another program, a copy over a file as cp makes it, and the wrong answers the
// lookups find.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "recordmanager/contract/contract.h"

namespace recordmanager::testing {

// A record's text as Butil -load takes it: `key` (padded with blanks to 12 bytes), zeros in
// every field the viewer reads as a number, and `fill` in the unused fields, which tells
// records apart.
std::string RecordText(const std::string& key, char fill);

// The files these tests change go from one numbered state to the next. State `state` adds,
// for each of `points` search points j, the record keyed "<prefix>jj   <state>" (so a search
// for "<prefix>jj   999999" answers with the record of the state it saw), then `filler`
// other records so that a load takes long enough to be killed or looked up in the middle of.
std::string PointKey(char prefix, int point, int state);
// The fill of a state's records: a letter that changes from one state to the next.
char StateFill(int state);
// The records that state `state` adds, in no particular order.
std::vector<std::string> StateAdds(char prefix, int points, int filler, int state);
// Every record of a file that has gone through the states `first` to `last`, in key order.
std::vector<std::string> StateRecords(char prefix, int points, int filler, int first, int last);

// The records whose texts are `lines`.
std::vector<Record> AsRecords(const std::vector<std::string>& lines);

// Every record of the file at `path` as text, in key order, once the engine's check finds
// nothing wrong with the file; empty, with `failure` saying why, when it cannot be read or is
// damaged.
std::vector<std::string> FileRecords(const std::string& path, std::string& failure);

// Starts `program` (the real Butil) with `arguments`, its standard input and output on
// /dev/null and its standard error into the file `errors`; its process, or -1.
pid_t StartButil(const std::string& program, const std::vector<std::string>& arguments,
                 const std::string& errors);

// The whole of the file at `path` ("" when it cannot be read).
std::string ReadText(const std::string& path);

// Copies `from` over `to` as cp does: `to` keeps its inode, cut to nothing and written anew.
void CopyInPlace(const std::string& from, const std::string& to);

// What clients found wrong, shared among their threads: how many, and the first few.
struct Findings {
  std::mutex mutex;
  std::vector<std::string> wrong;
  std::uint64_t wrongCount = 0;
  void Wrong(const std::string& what);
};

}  // namespace recordmanager::testing
