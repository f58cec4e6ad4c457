#include "console/terminal/cp437.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "console/terminal/codeset_converter.h"

namespace console {
namespace {

// The glyphs of 00h to 1Fh and of 80h to FFh; 20h to 7Eh are ASCII and 7Fh is a house.
constexpr std::array<char32_t, 32> kControlGlyphs = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00h
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 08h
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10h
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 18h
};
constexpr char32_t kDeleteGlyph = 0x2302;
constexpr std::array<char32_t, 128> kHighGlyphs = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80h
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88h
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90h
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98h
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0h
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8h
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0h
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8h
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0h
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8h
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0h
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8h
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0h
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8h
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0h
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8h
};

constexpr std::string_view kControlAscii = " ??????*?o?????*><|!PS-|^v><_-^v";
constexpr std::string_view kHighAscii =
    "CueaaaaceeeiiiAA"
    "E??ooouuyOUcLYPf"
    "aiounNao?--??"  // split: no trigraph
    "!<>"
    "###|++++++|+++++"
    "++++-++++++++=++"
    "+++++++++++#####"
    "aBGpSsutFTOd8fen"
    "=+><()/~o..vn2# ";
static_assert(kControlAscii.size() == 32 && kHighAscii.size() == 128);

std::string EncodeUtf8(char32_t c) {
  std::string bytes;
  if (c < 0x80) {
    bytes.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    bytes.push_back(static_cast<char>(0xC0 | (c >> 6)));
    bytes.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    bytes.push_back(static_cast<char>(0xE0 | (c >> 12)));
    bytes.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    bytes.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return bytes;
}

struct Utf8Table {
  std::array<std::string, 256> glyphs;
  Utf8Table() {
    for (int code = 0; code < 256; ++code) {
      glyphs[static_cast<std::size_t>(code)] =
          EncodeUtf8(Cp437ToUnicode(static_cast<std::uint8_t>(code)));
    }
  }
};

struct AsciiTable {
  std::array<char, 256> glyphs{};
  AsciiTable() {
    for (int code = 0; code < 256; ++code) {
      glyphs[static_cast<std::size_t>(code)] = Cp437ToAscii(static_cast<std::uint8_t>(code));
    }
  }
};

std::string Folded(std::string_view name) {
  std::string folded;
  for (const char c : name) {
    if (c != '-' && c != '_') {
      folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return folded;
}

// The longest character of the sets the C library converts, in bytes.
constexpr std::size_t kLongestCharacter = 8;

using Status = CodesetConverter::Result::Status;

}  // namespace

struct Charset::Tables {
  explicit Tables(const std::string& codeset) : input("UTF-32LE", codeset) {}

  std::array<std::string, 256> glyphs;
  // Used by DecodeCharacter alone, which starts every conversion afresh; keys are read on one
  // thread.
  mutable CodesetConverter input;
};

Charset::Charset(Kind kind, std::shared_ptr<const Tables> tables)
    : kind_(kind), tables_(std::move(tables)) {}

constinit const Charset Charset::kUtf8{Charset::Kind::kUtf8};
constinit const Charset Charset::kAscii{Charset::Kind::kAscii};

std::string_view Charset::Glyph(std::uint8_t code) const {
  switch (kind_) {
    case Kind::kUtf8:
      return Cp437ToUtf8(code);
    case Kind::kAscii: {
      static const AsciiTable table;
      return {&table.glyphs[code], 1};
    }
    case Kind::kConverted:
      break;
  }
  return tables_->glyphs[code];
}

Charset::Decoded Charset::DecodeCharacter(std::string_view bytes) const {
  Decoded decoded;
  if (kind_ != Kind::kConverted) {
    return decoded;
  }
  // Room for one character only: the conversion stops after the first.
  const CodesetConverter::Result result = tables_->input.Convert(bytes, 4);
  if (result.output.size() == 4) {
    decoded.status = Decoded::Status::kCharacter;
    decoded.length = result.consumed;
    for (std::size_t i = 4; i-- > 0;) {
      decoded.character = (decoded.character << 8) | static_cast<std::uint8_t>(result.output[i]);
    }
  } else if (result.status == Status::kIncomplete && bytes.size() < kLongestCharacter) {
    decoded.status = Decoded::Status::kIncomplete;
  }
  return decoded;
}

Charset CharsetOfCodeset(std::string_view codeset) {
  const std::string folded = Folded(codeset);
  if (folded.find("utf8") != std::string::npos) {
    return Charset::kUtf8;
  }
  // The C locale's set, known without asking the converter (which costs start-up time).
  if (folded == "ansix3.41968" || folded == "ascii" || folded == "usascii") {
    return Charset::kAscii;
  }
  const std::string name(codeset);
  auto tables = std::make_shared<Charset::Tables>(name);
  CodesetConverter output(name, "UTF-8");
  if (!output.ok() || !tables->input.ok()) {
    return Charset::kAscii;
  }
  // The painter sends printable ASCII as it is, and escape sequences are ASCII.
  std::string printable;
  for (char c = 0x20; c < 0x7F; ++c) {
    printable.push_back(c);
  }
  const CodesetConverter::Result ascii = output.Convert(printable, 4 * printable.size());
  if (ascii.status != Status::kDone || ascii.output != printable) {
    return Charset::kAscii;
  }
  for (int code = 0; code < 256; ++code) {
    const auto byte = static_cast<std::uint8_t>(code);
    const CodesetConverter::Result glyph = output.Convert(Cp437ToUtf8(byte), kLongestCharacter);
    // In a set other than UTF-8 a character of more than one byte is one that terminals show
    // two columns wide, which would put the screen out of line; and no glyph may become a
    // control code.
    const bool fits = glyph.status == Status::kDone && glyph.output.size() == 1 &&
                      static_cast<std::uint8_t>(glyph.output[0]) >= 0x20 && glyph.output[0] != 0x7F;
    tables->glyphs[byte] = fits ? glyph.output : std::string(1, Cp437ToAscii(byte));
  }
  // A set that reads no byte beyond ASCII as (the start of) a character is plain ASCII.
  bool beyondAscii = false;
  for (int byte = 0x80; byte < 0x100 && !beyondAscii; ++byte) {
    const std::string one(1, static_cast<char>(byte));
    beyondAscii = tables->input.Convert(one, 4).status != Status::kInvalid;
  }
  if (!beyondAscii) {
    return Charset::kAscii;
  }
  return Charset(Charset::Kind::kConverted, std::move(tables));
}

std::string CodesetOfLocaleName(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) {
    return "ANSI_X3.4-1968";
  }
  const std::string_view codeset = name.substr(dot + 1);
  return std::string(codeset.substr(0, codeset.find('@')));
}

char32_t Cp437ToUnicode(std::uint8_t code) {
  if (code < 0x20) {
    return kControlGlyphs[code];
  }
  if (code < 0x7F) {
    return code;
  }
  if (code == 0x7F) {
    return kDeleteGlyph;
  }
  return kHighGlyphs[code - 0x80u];
}

std::string_view Cp437ToUtf8(std::uint8_t code) {
  static const Utf8Table table;
  return table.glyphs[code];
}

char Cp437ToAscii(std::uint8_t code) {
  if (code < 0x20) {
    return kControlAscii[code];
  }
  if (code < 0x7F) {
    return static_cast<char>(code);
  }
  if (code == 0x7F) {
    return '^';
  }
  return kHighAscii[code - 0x80u];
}

std::optional<std::uint8_t> UnicodeToCp437(char32_t character) {
  const auto found = std::find(kHighGlyphs.begin(), kHighGlyphs.end(), character);
  if (found == kHighGlyphs.end()) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(0x80 + (found - kHighGlyphs.begin()));
}

}  // namespace console
