#include "console/terminal/terminfo.h"

#include <unistd.h>

#include <cstring>
#include <string_view>
#include <vector>

// Last: the terminal library defines macros named like common words.
#include <term.h>

namespace console {
namespace {

// `text` without its padding specifications ("$<5>", "$<2*/>"): delays for hardware that
// needed them, which would otherwise be sent as they are.
std::string WithoutPadding(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == "$<") {
      const std::size_t end = text.find('>', i);
      if (end != std::string_view::npos) {
        i = end;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The kitty keyboard protocol's flags popped (all of them: a pop past the stack's bottom resets
// them) and xterm's modifyOtherKeys reset to what the terminal was set up with.
constexpr std::string_view kKeysPlain = "\x1b[<u\x1b[>4m";

// The string capability `name`; empty when the entry lacks it.
std::string Capability(const char* name) {
  const char* value = tigetstr(name);
  if (value == nullptr || value == reinterpret_cast<const char*>(-1)) {
    return {};
  }
  return WithoutPadding(value);
}

// True when `format` takes its parameters as numbers only. One that pops a string ("%s", with
// flags and a width or not, or "%l", its length) would have the terminal library read the
// numbers it is given as the addresses of strings: such a capability is taken as lacking.
bool NumbersOnly(std::string_view format) {
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || ++i >= format.size()) {
      continue;
    }
    if (format[i] == ':') {
      ++i;
    }
    while (i < format.size() && std::strchr("-+# .0123456789", format[i]) != nullptr) {
      ++i;
    }
    if (i < format.size() && (format[i] == 's' || format[i] == 'l')) {
      return false;
    }
  }
  return true;
}

// The capability `name` with its parameters filled in; empty when the entry lacks it.
std::string Expanded(const char* name, int first, int second = 0) {
  const char* format = tigetstr(name);
  if (format == nullptr || format == reinterpret_cast<const char*>(-1) || !NumbersOnly(format)) {
    return {};
  }
  const char* value = tiparm(format, first, second);
  return value == nullptr ? std::string() : WithoutPadding(value);
}

// The capability `name`, which takes two numbers counted from 0 (a row and a column, or two
// rows), as a function of the two counted from 1; nothing when the entry lacks it. The format is
// expanded as it is asked for: that needs no terminal set up.
std::function<std::string(int, int)> FromOne(const char* name) {
  if (Expanded(name, 0, 1).empty()) {
    return nullptr;
  }
  return [format = std::string(tigetstr(name))](int first, int second) {
    const char* value = tiparm(format.c_str(), first - 1, second - 1);
    return value == nullptr ? std::string() : WithoutPadding(value);
  };
}

// Every key of the description that the terminal sends as an escape sequence: the capabilities
// whose names begin with "k", the entry's own extended ones (kEND, kDC5 and the like) among
// them, but for the mouse's (kmous), which begins a report rather than being one. The entry is
// read as the terminal library holds it, which it lets programs read.
std::vector<std::string> DeclaredKeys() {
  const auto* entry = reinterpret_cast<const TERMTYPE*>(cur_term);
  const std::size_t standard = entry->num_Strings - entry->ext_Strings;
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < entry->num_Strings; ++i) {
    const char* name =
        i < standard ? strnames[i]
                     : entry->ext_Names[entry->ext_Booleans + entry->ext_Numbers + (i - standard)];
    const char* value = entry->Strings[i];
    if (name == nullptr || name[0] != 'k' || std::string_view(name) == "kmous" ||
        value == nullptr || value == reinterpret_cast<const char*>(-1) || value[0] != '\x1b' ||
        value[1] == '\0') {
      continue;
    }
    keys.emplace_back(value);
  }
  return keys;
}

}  // namespace

std::optional<TerminalCapabilities> ReadTerminfo(const std::string& name, std::string& problem) {
  int error = 0;
  // Any descriptor will do: the size it would look up is asked of the port instead.
  if (setupterm(name.c_str(), STDOUT_FILENO, &error) != 0) {
    problem = error == -1 ? "no terminfo database" : "no terminfo entry";
    return std::nullopt;
  }
  TerminalCapabilities c;
  c.cursorTo = FromOne("cup");
  c.scrollRegion = FromOne("csr");
  if (!Expanded("hpa", 0).empty()) {
    for (int column = 0; column < kScreenColumns; ++column) {
      c.columnAt.push_back(Expanded("hpa", column));
    }
  }
  if (!Expanded("indn", 1).empty()) {
    for (int count = 1; count < kScreenRows; ++count) {
      c.scrollUpBy.push_back(Expanded("indn", count));
    }
  }
  c.clearScreen = Capability("clear");
  c.clearToEnd = Capability("ed");
  c.eraseLineEnd = Capability("el");
  c.resetAttributes = Capability("sgr0");
  c.carriageReturn = Capability("cr");
  c.cursorDown = Capability("cud1");
  c.cursorLeft = Capability("cub1");
  c.scrollUp = Capability("ind");
  c.insertOff = Capability("rmir");
  c.autoMargins = Capability(tigetflag("am") > 0 ? "smam" : "rmam");
  c.cursorNormal = Capability("cnorm");
  c.keypadLocal = Capability("rmkx");
  c.keys = DeclaredKeys();
  // No description tells whether the terminal has the keyboard protocols, and a terminal that
  // parses control sequences loosely (the Linux console before 5.x) shows what it does not know
  // as text. The terminals that have them are of xterm's kind, whose descriptions have xterm's
  // bracketed paste (BD) or mouse (XM), and which pass over a sequence they do not know: they get
  // the sequences that turn the protocols off. GNU screen, rxvt-unicode, the Linux console and
  // the VT terminals have neither; what they would send in the protocols is decoded all the same.
  if (!Capability("BD").empty() || !Capability("XM").empty()) {
    c.keysPlain = std::string(kKeysPlain);
  }
  del_curterm(cur_term);
  return c;
}

}  // namespace console
