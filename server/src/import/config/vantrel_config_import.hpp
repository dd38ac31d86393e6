#pragma once

// The configuration import: the earlier server's configuration (an IniDocument) becomes
// one complete OpenNap settings record plus the side values it also feeds, or the one
// ConfigKeyError of the first value that cannot be carried over exactly. Nothing is
// imported partly.
//
// Every key the file lacks takes its value from the base record (the settings of a new
// installation for the chosen server name and the side stores' defaults), not from the
// target's current settings; settings no key covers keep the current values. Values are
// never clamped, except [Server] Stats (falls back, one diagnostic line) and MaxHotList
// above 256 (becomes 0, flagged).
//
// Reads no file and writes nothing. Besides its inputs it uses the machine's host name
// (when neither the caller nor the file names the server) and the system random source
// (the base console user name). [Server] LoginPass is hashed with Argon2id here: slow,
// so callers run this on the blocking-work pool. The password and [Other7] TarnID_Key
// are never logged.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "import/errors/config_key_error.hpp"
#include "import/config/vantrel_access_sections.hpp"
#include "import/config/vantrel_channel_section.hpp"
#include "import/errors/vantrel_import_error.hpp"
#include "import/readers/vantrel_ini_document.hpp"
#include "import/config/vantrel_log_blocks.hpp"
#include "import/readers/vantrel_servers.hpp"
#include "import/config/vantrel_share_sections.hpp"
#include "links/store/link_runtime_settings.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

struct VantrelConfigImport {
  OpenNapSettings settings;
  // The section readers' values for the stores outside the settings, carried for the
  // plan and the apply step.
  ChannelSectionValues channels;
  ShareSectionValues share;
  RatingSectionValues rating;
  RedirectSectionValues redirect;
  BlockSectionValues blocks;
  PointSettings base_points;      // what the rating keys the file lacks take
  std::vector<std::string> extra; // always empty
  LogOutputValues log_output;
  bool key_login_enabled = false;
  std::optional<std::string> key_login_key; // a secret; never logged or shown
  std::size_t recognised_keys = 0;          // of the known keys
  std::uint64_t skipped_port_words = 0;
  // The link settings of the file over the base's: its hub mode, both synchronisations,
  // remote users, and the redirect switch and ports of `redirect`. The direct-link limit
  // and the blocked-file synchronisation are the base's (no key covers them).
  LinkRuntimeSettings links;
  bool hotlist_clamped = false;
  // The installation's linked servers, attached by the source loading.
  std::vector<VantrelLinkedServer> linked_servers;

  // The installation's decoded "motd" put into the runtime settings; without one the
  // target's stays. A sent line longer than the ordinary clients' payload limit is
  // MotdLine ("is N bytes, over the L-byte client limit") with its line from 1, and the
  // whole import is dropped.
  [[nodiscard]] std::expected<VantrelConfigImport, VantrelImportError>
  set_motd(std::optional<std::string> motd) &&;
};

struct VantrelConfigInputs {
  // The target's stored settings; none on the command-line path.
  std::optional<OpenNapSettings> current;
  // A name chosen by the caller (the dynamic DNS link's primary host), used instead of
  // [Server] ReportHost, which is still checked.
  std::optional<std::string> server_name;
  // The machine's host name; the system's unless a test gives another.
  std::function<std::optional<std::string>()> host_name;
};

[[nodiscard]] std::expected<VantrelConfigImport, ConfigKeyError>
parse_vantrel_config(const IniDocument& document, const VantrelConfigInputs& inputs);

} // namespace kestrum
