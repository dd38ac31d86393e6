#pragma once

// Configuration documents for the import's tests, written as the earlier server wrote
// them: one "[Section]" line per section in first-seen order, "Key=Value" lines, CR LF.
// Texts are written in UTF-8 and turned into the CP932 bytes of the file.

#include <algorithm>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/cp932.hpp"
#include "import/config/vantrel_config_base.hpp"
#include "import/readers/vantrel_ini_document.hpp"

namespace kestrum {

// Readable failures of the tables.
inline void PrintTo(const ConfigKeyError& error, std::ostream* out) {
  *out << error_debug(error);
}

} // namespace kestrum

namespace kestrum::vantrel_fixture {

// A file of the earlier server's line-based kinds (users, bans): each line ended by CR LF.
inline std::string crlf_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (const auto line : lines) {
    out += line;
    out += "\r\n";
  }
  return out;
}

struct IniLine {
  std::string section;
  std::string key;
  std::string value;
};

// The file text; the line of the n-th entry of a section follows from the layout.
inline std::string ini_text(const std::vector<IniLine>& lines) {
  std::vector<std::string> sections;
  for (const auto& line : lines) {
    if (std::find(sections.begin(), sections.end(), line.section) == sections.end()) {
      sections.push_back(line.section);
    }
  }
  std::string text;
  for (const auto& section : sections) {
    text += "[" + section + "]\r\n";
    for (const auto& line : lines) {
      if (line.section == section) {
        text += line.key + "=" + line.value + "\r\n";
      }
    }
  }
  return text;
}

inline IniDocument ini(const std::vector<IniLine>& lines) {
  return IniDocument::parse(encoding::encode_cp932(ini_text(lines)).value()).value();
}

// A base record of member defaults and the side stores' defaults.
inline VantrelConfigBase plain_base() {
  return VantrelConfigBase{OpenNapRuntimeSettings{},
                           ChannelRuntimePolicy{},
                           default_point_settings(),
                           default_link_runtime_settings(),
                           {},
                           {},
                           {}};
}

} // namespace kestrum::vantrel_fixture
