#pragma once

// The documents of the settings pages whose keys are all rows of the settings keys
// (documents/settings_keys.hpp): for each row of kSettingsPages, a document over
// SettingsKeyValues whose fields are the page's rows, in their order, under their
// names. It reads and writes as the other settings documents do (settings_documents.hpp):
// every key required but a row marked Defaulted (absent, it takes the default of
// SettingsKeyValues), unknown keys refused unless the page skips them, the sequence
// form in the rows' order, reading errors naming the page's document ("expected struct
// PrivateMessageSettingsDocument"); written {"revision":N, then the keys in order},
// optional values as null while none.
//
// The pages and their keys are the rows themselves; docs/ADMIN-API.md names them for
// clients, and a test holds it to the rows.
//
// Pure; the documents are built once and may be used from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "documents/admin_api/request_body.hpp"
#include "documents/settings_keys.hpp"
#include "json/json_document.hpp"
#include "json/json_read_error.hpp"

namespace kestrum::admin_api {

// The place in kSettingsPages of the page at `path`; none for a page that is no row.
[[nodiscard]] std::optional<std::size_t> settings_key_page(std::string_view path) noexcept;

// The document of the page at `page` in kSettingsPages.
[[nodiscard]] const JsonDocumentLayout& settings_key_document(std::size_t page);

// The page's keys read from a whole JSON text (one document, then only whitespace);
// every other member holds its default.
[[nodiscard]] std::expected<SettingsKeyValues, JsonReadError>
read_settings_key_document(std::size_t page, std::string_view text);

// The same from a request body, refused as read_request_body refuses (request_body.hpp).
[[nodiscard]] std::expected<SettingsKeyValues, RequestRefusal>
read_settings_key_body(std::size_t page, const RequestBody& body);

// {"revision":N, the page's keys of `values`}.
[[nodiscard]] std::string settings_key_document_text(std::size_t page, std::uint64_t revision,
                                                     const SettingsKeyValues& values);

} // namespace kestrum::admin_api
