#pragma once

// The revisions of the settings routes: the If-Match reader, the content revision of a
// settings document, and the conflict answer. The settings write handlers and the
// family revision layer in front of them read If-Match with the same function, so a
// header that one accepts the other accepts too.
//
// If-Match is read by parse_revision_header (revision_header.hpp).
//
// Content revision: what clients see in place of the stored revision, which every
// settings page shares. It is taken from the page's own document, so it stays as it is
// while another page changes and whatever the stored revision: the document without
// its top-level "revision", written as compact JSON with object keys in byte order,
// hashed with SHA-256; the first 8 bytes big-endian, the top 11 bits cleared (so the
// number is exact in a browser's double); 0 becomes 1. Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "admin/admin_router.hpp"
#include "admin/settings/revision_header.hpp"
#include "json/json_value.hpp"
#include "persistence/settings/open_nap_settings_error.hpp"

namespace kestrum {

// The revision of the request's first If-Match header, by parse_revision_header.
[[nodiscard]] std::optional<std::uint64_t> read_if_match_header(const AdminRequest& request);

// 1 to 2^53 - 1.
[[nodiscard]] std::uint64_t family_content_revision(const JsonValue& document);

// 200 with the JSON `body` and the header ETag "\"<revision>\"": the answer of a read or
// a save of a document that carries its revision.
[[nodiscard]] AdminResponse revisioned_json_response(std::uint64_t revision, std::string body);

// 412 {"error":"revision_conflict"}.
[[nodiscard]] AdminResponse revision_conflict_response();

// 428 {"error":"if_match_required"}: a write without a usable If-Match.
[[nodiscard]] AdminResponse if_match_required_response();

// The answer to a store that refused a settings write: 412 for a stale revision, 422
// `invalid` for settings the store would not take (503 when `invalid` is empty), 503
// `unavailable` for any other failure.
[[nodiscard]] AdminResponse settings_store_refusal(const OpenNapSettingsError& error,
                                                   std::string_view invalid,
                                                   std::string_view unavailable);

// The answer of a settings write that is a handler of its own to a store that refused
// it: 412 for a stale revision, `invalid_status` `invalid` for settings the store would
// not take (InvalidSettings), 503 `unavailable` for any other failure.
[[nodiscard]] AdminResponse settings_apply_refusal(const OpenNapSettingsError& error,
                                                   unsigned invalid_status,
                                                   std::string_view invalid,
                                                   std::string_view unavailable);

} // namespace kestrum
