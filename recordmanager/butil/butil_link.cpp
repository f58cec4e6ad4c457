// -link: makes a data file a link to a forecast set on a database server, the set made there
// when it is missing; and what the other commands say of a link.
#include <sys/stat.h>

#include <optional>
#include <string>

#include "dossupport/fd_io.h"
#include "recordmanager/butil/butil_commands.h"
#include "recordmanager/butil/text_target.h"
#include "recordmanager/contract/status.h"
#include "recordmanager/engine/link/link_file.h"

namespace recordmanager::butil {

// Only a missing file or a link is replaced: a file of records stays, whatever it holds, since
// its records would be lost with it.
int Link(const std::string& dataFile, const link::Link& link, const ButilContext& context) {
  std::ostream& err = context.err;
  // The problem's sentence never repeats the connection string, which may hold a password.
  if (const std::string problem = link::LinkProblem(link); !problem.empty()) {
    return BadCommandLine("-link: " + problem, err);
  }
  if (!UsableDataFile(dataFile, "link", true, err)) {
    return 1;
  }
  const std::string failedTo = "Butil: cannot link " + dataFile;
  struct stat info {};
  if (::stat(dataFile.c_str(), &info) == 0 && !link::IsLinkFile(dataFile)) {
    err << failedTo << ": it is a data file, not a link, and -link replaces only a link (to put a "
        << "link in its place, move " << dataFile << " away first)\n";
    return 1;
  }
  if (!context.attachSet) {
    err << failedTo << ": this Butil reaches no database server\n";
    return 1;
  }
  bool created = false;
  if (const Outcome attached = context.attachSet(link, created); !attached.ok()) {
    err << failedTo << " to set " << link.set << ": " << OutcomeText(attached) << "\n";
    return 1;
  }
  TextTarget target;
  Outcome written = target.Open(dataFile);
  if (written.ok()) {
    const dossupport::WriteResult result = dossupport::WriteAll(target.fd(), link::LinkText(link));
    written = result.ok() ? target.Commit() : SystemFailure(result.error);
  }
  if (!written.ok()) {
    err << failedTo << ": cannot write it: " << Reason(written.systemError) << "\n";
    return 1;
  }
  if (created) {
    context.out << "Made set " << link.set << " on the database server; " << dataFile
                << " links to it\n";
  } else {
    context.out << dataFile << " links to set " << link.set
                << ", which the database server holds already\n";
  }
  return 0;
}

std::optional<link::Link> LinkAt(const std::string& dataFile) {
  link::Link link;
  if (!link::ReadLink(dataFile, link).ok()) {
    return std::nullopt;
  }
  return link;
}

std::string LinkNote(const std::string& dataFile) {
  const std::optional<link::Link> link = LinkAt(dataFile);
  return link ? " (a link to set " + link->set + " at " + link->conninfo + ")" : std::string();
}

}  // namespace recordmanager::butil
