#pragma once

// The login consent, blocked user names and passwords, and redirection keys of the
// earlier server's configuration: the attest keys of [NewReport], the block keys of
// [Other2], [Other5] and [Other6], and the redirect keys of [Other2].
//
// Same rules as the other section readers (absent keys keep the base value, strict
// flags and integers, the first unusable key ends the read). Pure.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "documents/login_consent.hpp"
#include "import/errors/config_key_error.hpp"
#include "import/config/vantrel_config_base.hpp"
#include "import/readers/vantrel_ini_document.hpp"

namespace kestrum {

struct ConsentSectionValues {
  std::optional<std::uint64_t> mistype_key; // line of Attest_Cnt
  // The base's consent with the file's switches, attempts, hours and days; its body and
  // accept phrase are the base's, which the applier does not take.
  ConsentSettings consent;
};

struct BlockSectionValues {
  std::optional<std::uint64_t> password_length_key; // line of BlockPasswordLength
  std::vector<std::string> user_id_fragments;
  std::vector<std::string> password_entries;
  bool user_id_blacklist_enabled = false;
  bool password_minimum_length_enabled = false;
  std::uint8_t password_minimum_length = 0;
};

struct RedirectEntry {
  std::string host_port; // "host:port"
  bool selected = false;
  friend bool operator==(const RedirectEntry&, const RedirectEntry&) = default;
};

struct RedirectSectionValues {
  std::vector<std::uint16_t> redirect_ports; // no repeats, first-seen order
  std::vector<RedirectEntry> redirect_entries;
  bool redirect_enabled = false;
};

// `login_im_enabled`: the [Other] LoginIMEnabled value when the key was present (it can
// only be "0"), none when absent.
[[nodiscard]] std::expected<ConsentSectionValues, ConfigKeyError>
read_vantrel_consent_settings(const IniDocument& document, const VantrelConfigBase& base,
                              std::optional<bool> login_im_enabled);

[[nodiscard]] std::expected<BlockSectionValues, ConfigKeyError>
read_vantrel_block_settings(const IniDocument& document, const VantrelConfigBase& base);

// `listening_ports`: of the final listener endpoints; `report_port` and `report_enabled`:
// the extended report's, as the channel reader gave them.
[[nodiscard]] std::expected<RedirectSectionValues, ConfigKeyError> read_vantrel_redirect_settings(
    const IniDocument& document, std::span<const std::uint16_t> listening_ports,
    std::uint16_t report_port, bool report_enabled, const LinkRuntimeSettings& base);

// Whether `text` is a "host:port" a linked server's host-and-port text could equal:
// cut at the last ":", a non-empty host without ASCII capitals, a port of digits
// without a leading 0, from 1 to 65535.
[[nodiscard]] bool is_matchable_redirect_entry(std::string_view text) noexcept;

} // namespace kestrum
