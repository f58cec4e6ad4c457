// What Butil's commands are, and what they share: for this folder's sources alone. Each command
// takes its operands and the context, writes its messages and returns Butil's exit code.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "recordmanager/butil/butil.h"
#include "recordmanager/contract/contract.h"
#include "recordmanager/engine/link/link_file.h"

namespace recordmanager::butil {

// A TEXTFILE of "-" is a stream: standard input for -load and -replace, standard output for
// -save.
inline constexpr std::string_view kStandardStream = "-";

int Create(const std::string& dataFile, const ButilContext& context);
// -load, or -replace (`replace`).
int Load(const std::string& textFile, const std::string& dataFile, bool replace,
         const ButilContext& context);
int Save(const std::string& dataFile, const std::string& textFile, const ButilContext& context);
int Stat(const std::string& dataFile, const ButilContext& context);
int Check(const std::string& dataFile, const ButilContext& context);
int Stop(const ButilContext& context);
int Link(const std::string& dataFile, const link::Link& link, const ButilContext& context);

// The link `dataFile` is, when it is one that can be read.
std::optional<link::Link> LinkAt(const std::string& dataFile);
// What a message adds of a data file that is a link: " (a link to set S at CONNINFO)"; empty
// for any other file.
std::string LinkNote(const std::string& dataFile);

// A bad command line: says what is wrong, then how to use Butil; returns 2.
int BadCommandLine(const std::string& problem, std::ostream& err);

// The system's reason for a failure, from its errno. The one place here that turns one into text.
// A full device may have space left and no inode, and a file too large has met the file-size
// limit when there is one.
std::string Reason(int error);

// Says that the memory ran out, naming the limit that set how much there was; takes no memory.
void ReportOutOfMemory(std::ostream& err);

// "1 record", "2 records".
std::string Plural(std::size_t count, std::string_view one, std::string_view many);

// A status as a message gives it: its text, then its code.
std::string Failure(Status status);
// An outcome as a message gives it: its status, then its sentence when it has one.
std::string OutcomeText(const Outcome& outcome);

// Bytes as a message shows them: printable ASCII as it is, anything else as "?".
std::string Printable(std::string_view bytes);

// A record's key as a message shows it.
std::string KeyText(const Record& record);

// How a TEXTFILE is named in messages (`output`: one that is written).
std::string TextFileName(const std::string& textFile, bool output);

// The directory that holds `path`.
std::string DirectoryOf(const std::string& path);

// Says why `dataFile` cannot be used before the storage engine tries: a directory, or (for
// -create) a place whose directory is missing. `verb` names the command's act ("create").
bool UsableDataFile(const std::string& dataFile, std::string_view verb, bool creating,
                    std::ostream& err);

}  // namespace recordmanager::butil
