#pragma once

// An earlier-server (or RozuzUdo) installation loaded into memory: the importable users
// and the lines of those with unusable names, the ban list, the configuration mapped to
// settings with the server list and the message of the day attached, and the SHA-256 of
// every file read. Only reads, through one checked folder handle (import_folder.hpp);
// stops at the first problem.
//
// Files, by these exact names: "users", "config" and "servers" are required, "bans" and
// "motd" optional (absent is fine; present but unreadable, a directory for instance, is
// an error). The order of the steps decides which fault of several is reported: the
// bans are parsed before the users file, the motd before the configuration.
//
// Blocking file I/O and Argon2id hashing: run it on the blocking-work pool.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "import/readers/vantrel_bans.hpp"
#include "import/config/vantrel_config_import.hpp"
#include "import/errors/vantrel_import_error.hpp"
#include "import/readers/vantrel_users.hpp"

namespace kestrum {

struct VantrelSourceFingerprints {
  std::string users; // 64 lower-case hexadecimal digits
  std::string config;
  std::string servers;
  std::optional<std::string> bans; // absent without the file
  std::optional<std::string> motd;
  friend bool operator==(const VantrelSourceFingerprints&,
                         const VantrelSourceFingerprints&) = default;
};

struct VantrelSource {
  std::vector<VantrelUserRecord> users; // importable, file order
  std::vector<std::uint64_t> rejected_name_lines;
  std::vector<UsersFileNote> notes;
  std::optional<UsersFileLayout> layout;
  VantrelBanReadout bans;       // empty without a bans file
  VantrelConfigImport settings; // with the server list and the MOTD
  VantrelSourceFingerprints fingerprints;
};

// `folder` is an absolute path; `now` the current time in whole seconds since 1970 (0
// before), against which ban expiry is judged.
[[nodiscard]] std::expected<VantrelSource, VantrelImportError>
load_vantrel_source(std::string_view folder, std::int64_t now);

// The installation's files already in memory (a reviewed import kept for the next
// start); none for an optional file that is absent.
struct VantrelSourceBytes {
  std::string_view users;
  std::string_view config;
  std::string_view servers;
  std::optional<std::string_view> bans;
  std::optional<std::string_view> motd;
};

// The parsing half of load_vantrel_source, with the configuration mapped under `inputs`
// (the target's current settings as its base, for an import into a served database).
[[nodiscard]] std::expected<VantrelSource, VantrelImportError>
parse_vantrel_source(const VantrelSourceBytes& bytes, const VantrelConfigInputs& inputs,
                     std::int64_t now);

// The records whose names pass the user-name check in its multibyte mode, and the lines
// of the others, both in input order.
struct SplitUsers {
  std::vector<VantrelUserRecord> importable;
  std::vector<std::uint64_t> rejected_lines;
};
[[nodiscard]] SplitUsers split_importable_users(std::vector<VantrelUserRecord> records);

// Why a user of the users file cannot become an account of a target whose two-byte switch
// is `two_byte`: "two-byte-name-not-allowed" when only two-byte names would admit the
// name, "invalid-name" when no mode does; none when the name is fine. Every import path
// (the command line's apply, the administration's selection) asks this one rule.
[[nodiscard]] std::optional<std::string_view> import_name_refusal(std::string_view name,
                                                                  bool two_byte);

} // namespace kestrum
