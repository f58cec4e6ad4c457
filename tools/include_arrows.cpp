#include "tools/include_arrows.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

namespace includearrows {

namespace fs = std::filesystem;

namespace {

using Names = std::set<std::string>;

bool IsLibrary(const std::string& type) {
  return type.ends_with("_LIBRARY");
}

bool IsSourceFile(const fs::path& path) {
  const std::string extension = path.extension().string();
  return extension == ".h" || extension == ".cpp";
}

bool Within(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

// What each target may include: its own files and what it links, with what those pass on.
class Arrows {
 public:
  explicit Arrows(const Graph& graph) : graph_(graph) {}

  // The targets whose files `name`'s users may include: itself and what it passes on.
  const Names& PassedOn(const std::string& name) {
    if (const auto known = passedOn_.find(name); known != passedOn_.end()) {
      return known->second;
    }
    Names& names = passedOn_[name];
    names.insert(name);
    if (const auto target = graph_.find(name); target != graph_.end()) {
      for (const std::string& other : target->second.interface) {
        if (graph_.contains(other)) {
          const Names more = PassedOn(other);
          names.insert(more.begin(), more.end());
        }
      }
    }
    return names;
  }

  // The targets whose files `name`'s own files may include.
  Names Usable(const std::string& name) {
    Names names = PassedOn(name);
    for (const std::string& other : graph_.at(name).links) {
      if (graph_.contains(other)) {
        const Names& more = PassedOn(other);
        names.insert(more.begin(), more.end());
      }
    }
    return names;
  }

 private:
  const Graph& graph_;
  std::map<std::string, Names> passedOn_;
};

// Which targets a file belongs to.
class Owners {
 public:
  Owners(const Graph& graph, const fs::path& root, const fs::path& skipped) {
    for (const auto& [name, target] : graph) {
      for (const fs::path& source : target.sources) {
        const fs::path path = source.lexically_normal();
        if (!Within(path, root) || Within(path, skipped) || !IsSourceFile(path)) {
          continue;
        }
        listed_[path].insert(name);
        inFolder_[path.parent_path()][IsLibrary(target.type)].insert(name);
      }
    }
  }

  // The files of the targets, and the headers in their folders.
  std::set<fs::path> Files() const {
    std::set<fs::path> files;
    for (const auto& [path, names] : listed_) {
      files.insert(path);
    }
    for (const auto& [folder, names] : inFolder_) {
      std::error_code error;
      for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        if (entry.is_regular_file() && entry.path().extension() == ".h") {
          files.insert(entry.path().lexically_normal());
        }
      }
    }
    return files;
  }

  // The file's own targets: those that list it, else those that list the source of its name
  // beside it, else the libraries (or, without any, the other targets) with sources in its
  // folder. Empty when no target holds it.
  Names Of(const fs::path& path) const {
    if (const auto listed = listed_.find(path); listed != listed_.end()) {
      return listed->second;
    }
    fs::path source = path;
    if (const auto beside = listed_.find(source.replace_extension(".cpp"));
        beside != listed_.end()) {
      return beside->second;
    }
    const auto folder = inFolder_.find(path.parent_path());
    if (folder == inFolder_.end()) {
      return {};
    }
    const auto libraries = folder->second.find(true);
    return libraries != folder->second.end() ? libraries->second : folder->second.begin()->second;
  }

 private:
  std::map<fs::path, Names> listed_;
  // For each folder, the targets with sources in it: libraries (true) and others (false).
  std::map<fs::path, std::map<bool, Names>> inFolder_;
};

struct Include {
  int line = 0;
  std::string text;  // as written between the quotes
  fs::path path;     // the file it names
};

// The file's #include "..." lines, each resolved against the root, else against the file's own
// folder; one that names no file there (a generated header) is taken against the root.
std::vector<Include> IncludesOf(const fs::path& file, const fs::path& root) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::vector<Include> includes;
  std::ifstream in(file);
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    std::smatch match;
    if (!std::regex_search(text, match, kInclude)) {
      continue;
    }
    Include include{.line = line, .text = match[1].str(), .path = {}};
    const fs::path fromRoot = (root / include.text).lexically_normal();
    const fs::path fromFolder = (file.parent_path() / include.text).lexically_normal();
    include.path = fs::exists(fromRoot) || !fs::exists(fromFolder) ? fromRoot : fromFolder;
    includes.push_back(include);
  }
  return includes;
}

std::string List(const Names& names) {
  std::string text;
  for (const std::string& name : names) {
    text += (text.empty() ? "" : " or ") + name;
  }
  return text;
}

bool Meet(const Names& a, const Names& b) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& name) { return b.contains(name); });
}

}  // namespace

bool ParseGraph(std::istream& in, Graph& graph, std::string& error) {
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    std::istringstream words(text);
    std::string kind;
    std::string name;
    words >> kind >> name;
    std::string rest;
    std::getline(words >> std::ws, rest);
    if (kind.empty()) {
      continue;
    }
    if (name.empty() || rest.empty() || (kind != "target" && !graph.contains(name))) {
      error = "line " + std::to_string(line) + ": " + text;
      return false;
    }
    if (kind == "target") {
      std::istringstream fields(rest);
      Target& target = graph[name];
      fields >> target.type >> std::ws;
      std::string directory;
      std::getline(fields, directory);
      target.directory = directory;
    } else if (kind == "source") {
      graph[name].sources.emplace_back(rest);
    } else if (kind == "link") {
      graph[name].links.push_back(rest);
    } else if (kind == "interface") {
      if (!rest.starts_with("$<LINK_ONLY:")) {
        graph[name].interface.push_back(rest);
      }
    } else {
      error = "line " + std::to_string(line) + ": " + text;
      return false;
    }
  }
  return true;
}

std::vector<std::string> CheckIncludes(const Graph& graph, const fs::path& root,
                                       const fs::path& skipped) {
  const fs::path top = fs::absolute(root).lexically_normal();
  const Owners owners(graph, top, fs::absolute(skipped).lexically_normal());
  Arrows arrows(graph);
  std::vector<std::string> problems;
  const auto where = [&](const fs::path& file, const Include& include) {
    return file.lexically_relative(top).string() + ":" + std::to_string(include.line) +
           ": includes \"" + include.text + "\"";
  };

  // Every include against the arrows of its file's targets; the headers other targets reach
  // are gathered on the way.
  std::map<fs::path, std::vector<Include>> includes;
  std::set<fs::path> reached;
  for (const fs::path& file : owners.Files()) {
    const Names mine = owners.Of(file);
    for (const Include& include : includes[file] = IncludesOf(file, top)) {
      const Names theirs = owners.Of(include.path);
      if (theirs.empty()) {
        problems.push_back(where(file, include) + ", which no target holds");
        continue;
      }
      if (Meet(mine, theirs)) {
        continue;
      }
      reached.insert(include.path);
      const bool linked = std::any_of(mine.begin(), mine.end(), [&](const std::string& name) {
        return Meet(arrows.Usable(name), theirs);
      });
      if (!linked) {
        problems.push_back(where(file, include) + " of " + List(theirs) + ", which " + List(mine) +
                           " does not link");
      }
    }
  }

  // A header that other targets reach passes its includes on to them: each must be of what its
  // target passes on to its users.
  std::vector<fs::path> pending(reached.begin(), reached.end());
  while (!pending.empty()) {
    const fs::path header = pending.back();
    pending.pop_back();
    const Names mine = owners.Of(header);
    for (const Include& include : includes[header]) {
      const Names theirs = owners.Of(include.path);
      if (theirs.empty()) {
        continue;  // told above
      }
      if (Meet(mine, theirs)) {
        if (reached.insert(include.path).second) {
          pending.push_back(include.path);
        }
        continue;
      }
      const bool passed = std::any_of(mine.begin(), mine.end(), [&](const std::string& name) {
        return Meet(arrows.PassedOn(name), theirs);
      });
      if (!passed) {
        problems.push_back(where(header, include) + " of " + List(theirs) +
                           ", which other targets reach through it but " + List(mine) +
                           " does not pass on (a PRIVATE link)");
      }
    }
  }
  std::sort(problems.begin(), problems.end());
  problems.erase(std::unique(problems.begin(), problems.end()), problems.end());
  return problems;
}

}  // namespace includearrows
