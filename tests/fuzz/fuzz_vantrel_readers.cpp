// Fuzzes the readers of the earlier server's files (config, users, bans, servers,
// channels with one chmotd file) with arbitrary bytes; the first byte picks the reader.
// Checks: no reader crashes or reads outside its input; a success holds only what the
// rules allow (levels 0 to 4, lines within the input's line count, lower-case hosts and
// ban sides, ascending lines); a failure names a line within the input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "import/readers/legacy_text.hpp"
#include "import/readers/vantrel_bans.hpp"
#include "import/readers/vantrel_channels.hpp"
#include "import/readers/vantrel_ini_document.hpp"
#include "import/readers/vantrel_servers.hpp"
#include "import/readers/vantrel_users.hpp"

namespace {

using kestrum::fuzz::check;

bool has_upper(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrum;
  if (size == 0) {
    return 0;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto lines = static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
  switch (data[0] % 6) {
  case 0: {
    const auto document = IniDocument::parse(bytes);
    if (!document) {
      check(document.error().line <= lines);
      break;
    }
    for (const auto& section : document->sections()) {
      for (const auto& entry : section.entries) {
        check(entry.line >= 1 && entry.line <= lines);
        check(document->find_entry(section.name, entry.key) != nullptr);
      }
    }
    break;
  }
  case 1: {
    const auto readout = parse_vantrel_users_file(bytes);
    if (!readout) {
      check(readout.error().line <= lines);
      break;
    }
    std::uint64_t last = 0;
    for (const auto& record : readout->records) {
      check(record.level <= 4 && record.line > last && record.line <= lines);
      check(record.points.has_value() == (readout->layout == UsersFileLayout::Vantrel));
      last = record.line;
    }
    break;
  }
  case 2: {
    const auto readout = import_vantrel_bans(bytes, static_cast<std::int64_t>(size) * 1000);
    if (!readout) {
      check(readout.error().line >= 1 && readout.error().line <= lines);
      break;
    }
    for (const auto& ban : readout->bans) {
      check(ban.row.user_mask.has_value() && ban.row.address_mask.has_value());
      const std::string& name = *ban.row.user_mask;
      const std::string& address = *ban.row.address_mask;
      check(!(name == "*" && address == "*"));
      check(!has_upper(name) && !has_upper(address));
      check(!ban.row.admin.empty() && !ban.row.reason.empty());
    }
    break;
  }
  case 3: {
    const auto servers = import_vantrel_servers(bytes);
    if (!servers) {
      check(!servers.error().line || *servers.error().line <= lines);
      break;
    }
    for (const auto& server : *servers) {
      check(server.port >= 1 && !server.host.empty() && server.host.size() <= 253 && !has_upper(server.host));
    }
    break;
  }
  default: {
    // The input is the channels file and, after its first NUL, the chmotd file of #a.
    const auto cut = bytes.find('\0');
    std::map<std::string, std::string, std::less<>> motd;
    if (cut != std::string_view::npos) {
      motd.emplace("chmotd.#a", std::string(bytes.substr(cut + 1)));
    }
    const auto result = import_vantrel_channels(bytes.substr(0, cut), motd);
    if (!result) {
      check(result.error().line >= 1 && result.error().line <= lines);
      break;
    }
    for (const auto& channel : result->channels) {
      check(channel.level <= 4 && !channel.name.empty() && channel.name.size() <= 32);
    }
    const bool motd_used = std::any_of(result->channels.begin(), result->channels.end(),
                                       [](const ImportedChannel& channel) { return channel.name == "#a"; });
    check(result->unused_motd_files.size() == motd.size() - (motd_used && !motd.empty() ? 1 : 0));
    break;
  }
  }
  // The field splitter stays inside its line whatever the line holds.
  for (const auto field : split_legacy_fields(bytes)) {
    check(field.data() >= bytes.data() && field.data() + field.size() <= bytes.data() + bytes.size());
  }
  return 0;
}
