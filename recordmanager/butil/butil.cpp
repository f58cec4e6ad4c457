/*
 * Turns a command line into one call of a command function and an exit code. RunButil hands the
 * arguments to RunCommand, which checks the command's name and operand count against a table
 * before it touches a file, then passes the operands on by position. Messages go to the context's
 * error stream and results to its output stream. RunButil flushes that output last, since a failed
 * write can still turn a success into exit code 1.
 */
#include "recordmanager/butil/butil.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dossupport/program_version.h"
#include "recordmanager/butil/butil_commands.h"
#include "recordmanager/engine/link/link_file.h"

namespace recordmanager {

namespace butil {

namespace {

// Every line within 79 columns.
constexpr std::string_view kUsage =
    "Usage: Butil COMMAND\n"
    "  -create DATAFILE          make an empty forecast file\n"
    "  -load TEXTFILE DATAFILE   add TEXTFILE's records (one 96-byte record a line)\n"
    "  -replace TEXTFILE DATAFILE\n"
    "                            make TEXTFILE's records the file's, in one step\n"
    "  -save DATAFILE TEXTFILE   write DATAFILE's records to TEXTFILE in key order\n"
    "  -stat DATAFILE            show the file's definition and record count\n"
    "  -check DATAFILE           check the file and every record for damage\n"
    "  -link DATAFILE CONNINFO [SET]\n"
    "                            make DATAFILE a link to a set on a server\n"
    "  -stop                     unload the record manager once nothing else uses it\n"
    "  -h, --help                show this text\n"
    "  --version                 show the version\n"
    "A TEXTFILE of - is standard input (-load, -replace) or standard output (-save).\n";

}  // namespace

// The usage text goes to `err` here, while -h writes it to standard output, so redirected output
// never receives it by mistake.
int BadCommandLine(const std::string& problem, std::ostream& err) {
  err << "Butil: " << problem << "\n" << kUsage;
  return 2;
}

// UsableDataFile writes its own message, so its refusal returns 1 without another.
int Create(const std::string& dataFile, const ButilContext& context) {
  if (!UsableDataFile(dataFile, "create", true, context.err)) {
    return 1;
  }
  // This has to come before the engine's Create, so that a link gets advice on -link and -load
  // instead of a bare status. LinkAt gives a value only for a link it can read; anything else goes
  // on to the engine.
  if (const std::optional<link::Link> link = LinkAt(dataFile)) {
    context.err << "Butil: cannot create " << dataFile << ": " << dataFile << " is a link to set "
                << link->set << " on a database server; -link made the set, and -load or -replace "
                << "fill it\n";
    return 1;
  }
  const Status status = context.engine.Create(dataFile);
  if (status != kStatusSuccess) {
    context.err << "Butil: cannot create " << dataFile << ": " << Failure(status) << "\n";
    return 1;
  }
  return 0;
}

namespace {

// The count checks come before every use of `arguments[1]` and beyond, so the branches below index
// without checks of their own.
int RunCommand(std::span<const std::string> arguments, const ButilContext& context) {
  if (arguments.empty()) {
    return BadCommandLine("no command given", context.err);
  }
  const std::string& command = arguments[0];
  struct Command {
    std::string_view name;
    std::vector<std::string_view> operands;
    std::size_t optional = 0;  // how many of the last operands may be left out
  };
  // Each name needs a branch below as well: one without it would fall through to Stop. The operand
  // names serve the "missing" message, so their order must match the command line's.
  static const Command kCommands[] = {
      {"-create", {"DATAFILE"}},
      {"-load", {"TEXTFILE", "DATAFILE"}},
      {"-replace", {"TEXTFILE", "DATAFILE"}},
      {"-save", {"DATAFILE", "TEXTFILE"}},
      {"-stat", {"DATAFILE"}},
      {"-check", {"DATAFILE"}},
      {"-link", {"DATAFILE", "CONNINFO", "SET"}, 1},
      {"-stop", {}},
      {"-h", {}},
      {"--help", {}},
      {"--version", {}},
  };
  const auto known = std::find_if(std::begin(kCommands), std::end(kCommands),
                                  [&](const Command& c) { return c.name == command; });
  if (known == std::end(kCommands)) {
    return BadCommandLine("unknown command \"" + command + "\"", context.err);
  }
  const std::size_t operands = arguments.size() - 1;
  // With "-load week.txt", `operands` is 1, less than 2 - 0, and `operands[1]` names DATAFILE as
  // missing. -link needs at least 3 - 1 = 2.
  if (operands < known->operands.size() - known->optional) {
    return BadCommandLine(command + ": missing " + std::string(known->operands[operands]),
                          context.err);
  }
  if (operands > known->operands.size()) {
    // The + 1 steps over the command itself: for "-stat a b" the table has one operand, so
    // `arguments[2]`, "b", is reported.
    return BadCommandLine(
        command + ": unexpected argument \"" + arguments[known->operands.size() + 1] + "\"",
        context.err);
  }
  if (command == "-h" || command == "--help") {
    context.out << kUsage;
    return 0;
  }
  if (command == "--version") {
    context.out << dossupport::VersionText("Butil");
    return 0;
  }
  if (command == "-create") {
    // Refused here as a bad command line (2), before Create could take "-" for a file name.
    if (arguments[1] == kStandardStream) {
      return BadCommandLine("-create: a DATAFILE of - is no file (only a TEXTFILE can be a stream)",
                            context.err);
    }
    return Create(arguments[1], context);
  }
  if (command == "-load" || command == "-replace") {
    return Load(arguments[1], arguments[2], command == "-replace", context);
  }
  if (command == "-save") {
    return Save(arguments[1], arguments[2], context);
  }
  if (command == "-stat") {
    return Stat(arguments[1], context);
  }
  if (command == "-link") {
    if (arguments[1] == kStandardStream) {
      return BadCommandLine("-link: a DATAFILE of - is no file (only a TEXTFILE can be a stream)",
                            context.err);
    }
    // `arguments[3]` exists only when SET was given; otherwise the name comes from the data
    // file's.
    return Link(arguments[1],
                {.conninfo = arguments[2],
                 .set = operands > 2 ? arguments[3] : link::DefaultSetName(arguments[1])},
                context);
  }
  if (command == "-check") {
    return Check(arguments[1], context);
  }
  // Only -stop is left: the table has turned away unknown names, and each other command has
  // returned above.
  return Stop(context);
}

}  // namespace

}  // namespace butil

int RunButil(std::span<const std::string> arguments, const ButilContext& context) {
  int code = 1;
  try {
    code = butil::RunCommand(arguments, context);
  } catch (const std::bad_alloc&) {
    // What was under way is undone on the way out: a load's transaction is not committed, a
    // -save's temporary file is removed.
    butil::ReportOutOfMemory(context.err);
    // Returns at once, so the flush and its check below are skipped.
    return 1;
  }
  // A stream reports failure without a cause, so errno is cleared first; otherwise an older error
  // could be named as the reason. If it is still 0 afterwards, the message gives no reason.
  errno = 0;
  context.out.flush();
  if (!context.out) {
    const int error = errno;
    context.err << "Butil: cannot write standard output"
                << (error != 0 ? ": " + butil::Reason(error) : std::string()) << "\n";
    // What these were asked for is their output; the others did their work all the same.
    const std::string_view asked[] = {"-stat", "-check", "-h", "--help", "--version"};
    // Only a success is changed, so a 1 or 2 from the command stays as it was.
    if (code == 0 && !arguments.empty() &&
        std::find(std::begin(asked), std::end(asked), arguments[0]) != std::end(asked)) {
      code = 1;
    }
  }
  return code;
}

}  // namespace recordmanager
