#pragma once

// The operator modes and log switches of the earlier server's configuration ([Console]
// UserMode, [Log]) and its refused client software ([Blocked]).
//
// UserMode is the earlier server's bit mask of the operator notices its console saw.
// Bits this server has an administrator-action notice for (mask 0x1671DFF0) become
// those notice tokens; bits it has no notice for are listed as discarded, state bits 0
// and 3 separately; bit 19 and bits 30 to 62 mean nothing and are refused. Pure.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "documents/client_block_rules.hpp"
#include "import/errors/config_key_error.hpp"
#include "import/readers/vantrel_ini_document.hpp"

namespace kestrum {

struct LogOutputValues {
  std::set<std::string> admin_actions;             // notice tokens, byte order
  std::vector<std::string> discarded_tokens;       // set but not imported, table order
  std::vector<std::uint32_t> discarded_state_bits; // 0 and/or 3, ascending
  bool login = true;
  bool search = true;
  bool transfers = true;
  friend bool operator==(const LogOutputValues&, const LogOutputValues&) = default;
};

struct ClientBlockValues {
  std::optional<std::uint64_t> floodster_line; // [Blocked] Floodster, when present
  std::vector<ClientBlockRule> rules;          // Floodster's first, then CustomClient0..31
};

// `base`: no administrator actions and the three log switches on.
[[nodiscard]] std::expected<LogOutputValues, ConfigKeyError>
read_vantrel_log_output(const IniDocument& document, const LogOutputValues& base);

[[nodiscard]] std::expected<ClientBlockValues, ConfigKeyError>
read_vantrel_client_blocks(const IniDocument& document);

} // namespace kestrum
