/*
 * Turns the rows of the settings keys into one JSON layout per page, then reads and writes
 * SettingsKeyValues through these layouts. The layouts are built on the first call that needs one,
 * and a page is passed around as the index that settings_key_page gives. A request body goes
 * through its own check, the document read and the end check in that order, and the first failure
 * ends the read.
 */
#include "documents/admin_api/settings_key_documents.hpp"

#include <span>
#include <utility>
#include <vector>

#include "documents/admin_api/settings_documents.hpp"
#include "json/json_codec.hpp"
#include "json/json_text_reader.hpp"
#include "json/json_words.hpp"

namespace kestrum::admin_api {
namespace {

using KeyField = JsonField<SettingsKeyValues>;

// The documents of every page, in the order of kSettingsPages.
const std::vector<JsonDocumentType<SettingsKeyValues>>& key_page_documents() {
  static const std::vector<JsonDocumentType<SettingsKeyValues>> documents = [] {
    std::vector<std::vector<KeyField>> fields(kSettingsPages.size());
    for_each_settings_key([&](auto key) {
      // key().value is a template argument here, so it must be a constant expression even inside
      // the lambda.
      KeyField field = json_field<key().value>(key().name);
      if (key().presence == KeyPresence::Defaulted) {
        field = std::move(field).defaulted();
      }
      // The row's page must be a path in kSettingsPages, as the lookup is dereferenced unchecked.
      // Rows of different pages may alternate; push_back still keeps their order within each page.
      fields.at(*settings_key_page(key().page)).push_back(std::move(field));
    });
    std::vector<JsonDocumentType<SettingsKeyValues>> built;
    built.reserve(kSettingsPages.size());
    for (std::size_t page = 0; page < kSettingsPages.size(); ++page) {
      built.emplace_back(kSettingsPages[page].document, kSettingsPages[page].unknown_keys,
                         std::span<const KeyField>(fields[page]));
    }
    return built;
  }();
  return documents;
}

} // namespace

std::optional<std::size_t> settings_key_page(std::string_view path) noexcept {
  for (std::size_t page = 0; page < kSettingsPages.size(); ++page) {
    if (kSettingsPages[page].path == path) {
      return page;
    }
  }
  return std::nullopt;
}

// Throws std::out_of_range for an index past the last page.
const JsonDocumentLayout& settings_key_document(std::size_t page) {
  return key_page_documents().at(page);
}

std::expected<SettingsKeyValues, JsonReadError> read_settings_key_document(std::size_t page,
                                                                           std::string_view text) {
  JsonTextReader in(text);
  SettingsKeyValues values;
  if (auto read = settings_key_document(page).read_text(in, &values); !read) {
    return std::unexpected(std::move(read.error()));
  }
  // Without this step a valid object followed by more text, such as {...} x, would be accepted.
  if (auto end = in.finish(); !end) {
    return std::unexpected(std::move(end.error()));
  }
  return values;
}

std::expected<SettingsKeyValues, RequestRefusal> read_settings_key_body(std::size_t page,
                                                                        const RequestBody& body) {
  if (std::optional<RequestRefusal> refused = check_request_body(body)) {
    return std::unexpected(std::move(*refused));
  }
  auto values = read_settings_key_document(page, body.bytes);
  if (!values) {
    return std::unexpected(document_refusal(values.error()));
  }
  // The two std::expected types differ in their error, so the value is moved into a new one.
  return std::move(*values);
}

std::string settings_key_document_text(std::size_t page, std::uint64_t revision,
                                       const SettingsKeyValues& values) {
  return settings_document_text(revision, settings_key_document(page), &values);
}

} // namespace kestrum::admin_api
