#pragma once

// The one-key switch sections (multi_login, network_ipv6): a JSON object holding one
// boolean beside keys this server does not read.
//
// Reading is lenient: an absent section gives the document's default; a stored text
// that is not one object, or whose switch does not read as one boolean, gives the
// default and one line "<degraded_event> error_id=invalid-document"; only a database
// failure is an error. Writing sets the key in the stored object and keeps the others
// (persistence/settings/side_section_store.hpp). Both run on the caller's connection inside its
// transaction.

#include <expected>
#include <string_view>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "json/json_codec.hpp"
#include "persistence/settings/side_section_store.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

// The switch `Key` of the `Stored` document kept under `section`.
template <class Stored, bool Stored::*Key>
[[nodiscard]] std::expected<bool, AccountStoreError>
read_side_switch(Connection& connection, std::string_view section,
                 std::string_view degraded_event) {
  auto stored = read_side_section_text(connection, section);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (!*stored) {
    return Stored{}.*Key;
  }
  if (is_json_object_text(**stored)) {
    if (auto document = json_from_text<Stored>(**stored); document) {
      return (*document).*Key;
    }
  }
  DiagnosticLine(degraded_event).field("error_id", "invalid-document").emit();
  return Stored{}.*Key;
}

[[nodiscard]] inline std::expected<void, AccountStoreError>
write_side_switch(Connection& connection, std::string_view section, std::string_view key,
                  bool value, std::string_view updater) {
  auto written = write_side_section_key(connection, section, key, JsonValue(value), updater);
  if (!written) {
    return std::unexpected(std::move(written.error()));
  }
  return {};
}

} // namespace kestrum
