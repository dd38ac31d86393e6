#pragma once

// The read-modify-write of the small settings sections that live beside the OpenNap
// settings in `app_settings` ("network_ipv6", "multi_login", "vwb_backup",
// "open_nap_tls", "operator_notices", ...).
//
// Unlike the OpenNap sections these are written without an expected-revision check:
// a write reads the stored document, changes its own keys, keeps every other key, and
// upserts the row. The row still follows the revision rule: a new row starts at
// revision 1 and every later write stores the old revision plus one, with the current
// UTC time (millisecond text) and the updater. Whatever guards the write as a whole
// (the OpenNap settings revision check of an apply) is the caller's.
//
// Every function runs on the caller's connection and inside the transaction the caller
// has begun; none begins, commits or rolls back. Every SQLite failure is returned as a
// SqliteError (the callers report it as AccountStoreError::Storage) and leaves the
// rollback to the caller.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_value.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

// The stored document text of `section`: none when the row is absent or its
// `json_value` is NULL. A `json_value` of another storage class (or text that is not
// UTF-8) is the SQLite layer's column error, like any other statement failure.
[[nodiscard]] std::expected<std::optional<std::string>, SqliteError>
read_side_section_text(Connection& connection, std::string_view section);

// Whether `text` is one JSON object, optionally surrounded by white space. The side
// switch documents are objects only: a typed read alone would also take the sequence
// form of a document.
[[nodiscard]] bool is_json_object_text(std::string_view text);

// The stored document of `section` as the object a write starts from: the stored
// object when the text parses as a JSON object, otherwise (absent, not JSON, another
// JSON value) an empty object. Only a statement failure is an error.
[[nodiscard]] std::expected<JsonValue::Object, SqliteError>
read_side_section_object(Connection& connection, std::string_view section);

// Stores `document` as compact JSON text (keys in ascending byte order) under
// `section`: "INSERT ... VALUES (?1, 1, ?2, now, ?3) ON CONFLICT(section) DO UPDATE
// SET revision = revision + 1, ...". Returns the number of rows changed (1).
[[nodiscard]] std::expected<std::int64_t, SqliteError>
upsert_settings_section(Connection& connection, std::string_view section,
                        const JsonValue::Object& document, std::string_view updater);

// The same upsert for a document already written as `text` (a document whose keys
// must keep their declaration order rather than byte order).
[[nodiscard]] std::expected<std::int64_t, SqliteError>
upsert_settings_section_text(Connection& connection, std::string_view section,
                             std::string_view text, std::string_view updater);

// The write of a one-key switch: `key` of the stored object (read as
// read_side_section_object does) set to `value`, replacing any earlier value, every
// other key kept, and the object upserted. Returns the number of rows changed (1).
[[nodiscard]] std::expected<std::int64_t, SqliteError>
write_side_section_key(Connection& connection, std::string_view section, std::string_view key,
                       JsonValue value, std::string_view updater);

} // namespace kestrum
