// A link: a data file that holds no records but names a forecast set on a PostgreSQL server, so
// that the viewers of many hosts read one set. It is a short text file:
//
//   forecast link 1
//   conninfo=service=forecasts
//   set=#DSK_BTR.ROT
//
// The first line marks it (no SQLite file begins so); `conninfo` is a libpq connection string or
// service name, which never holds a password (libpq's password file, PGPASSFILE, PGPASSWORD and
// service file give it, as for every PostgreSQL client); `set` names the set in that database.
#pragma once

#include <string>
#include <string_view>

#include "recordmanager/contract/outcome.h"

namespace recordmanager::link {

inline constexpr std::string_view kLinkMark = "forecast link 1\n";
// A link is small; a file this long or longer is none.
inline constexpr std::size_t kLongestLink = 4096;
// A set's name: printable ASCII, at most this long.
inline constexpr std::size_t kLongestSetName = 200;

struct Link {
  std::string conninfo;
  std::string set;
};

// Whether the file at `path` (symbolic links followed) begins with the link's mark. False for
// one that cannot be read, which its engine's open then reports.
bool IsLinkFile(const std::string& path);

// The link's text, as WriteLink writes it: `link` must be usable (LinkProblem empty).
std::string LinkText(const Link& link);

// Reads the link at `path`: kStatusNotForecastFile, with the reason, for a file that is not a
// usable link (no mark, a line it does not know, a password in its connection string); a failed
// read's outcome otherwise.
Outcome ReadLink(const std::string& path, Link& link);

// Why `link` cannot be written or used, in a sentence that never repeats a password; empty when
// it can. The connection string must be one libpq reads and must not hold a password; the set's
// name must be printable ASCII of 1 to kLongestSetName characters.
std::string LinkProblem(const Link& link);

// The set a data file links to by default: the file's own name (its last path component), so
// that both editions' files can share one database.
std::string DefaultSetName(const std::string& dataFile);

}  // namespace recordmanager::link
