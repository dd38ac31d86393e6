#include "admin/settings/settings_key_routes.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "documents/admin_api/settings_key_documents.hpp"
#include "documents/settings_keys.hpp"

namespace kestrum {
namespace {

using admin_api::RequestBody;
using admin_api::RequestRefusal;

constexpr std::string_view kKeyPages = "/api/v1/admin/settings/";

// Whether every key of the page at `page` in `values` is one its row's range takes.
bool page_keys_in_range(std::size_t page, const SettingsKeyValues& values) {
  bool in_range = true;
  for_each_settings_key([&](auto key) {
    if (key().page == kSettingsPages[page].path) {
      in_range = in_range && in_key_range(key().range, values.*key().value);
    }
  });
  return in_range;
}

// `settings` with the keys of the page at `page` taken from `values`.
OpenNapRuntimeSettings with_page_keys(std::size_t page, OpenNapRuntimeSettings settings,
                                      const SettingsKeyValues& values) {
  for_each_settings_key([&](auto key) {
    if (key().page == kSettingsPages[page].path) {
      settings.*key().value = values.*key().value;
    }
  });
  return settings;
}

SettingsReadRoute key_page_read(std::size_t page) {
  const SettingsPage& row = kSettingsPages[page];
  SettingsReadRoute read;
  read.path = std::string(kKeyPages) + std::string(row.path);
  read.unavailable = std::string(row.unavailable);
  read.needs_admin = row.read_needs_admin;
  read.document = [page](const OpenNapSettings& settings, const AdminServices&,
                         const Database&) -> std::optional<std::string> {
    return admin_api::settings_key_document_text(page, settings.revision, settings.runtime);
  };
  return read;
}

SettingsWriteRoute key_page_write(std::size_t page) {
  const SettingsPage& row = kSettingsPages[page];
  SettingsWriteRoute write;
  write.path = std::string(kKeyPages) + std::string(row.path);
  write.unavailable = std::string(row.unavailable);
  write.invalid_on_apply = std::string(row.store_refusal);
  write.read = [page](const RequestBody& body,
                      const AdminServices&) -> std::expected<SettingsWriteChange, RequestRefusal> {
    auto values = admin_api::read_settings_key_body(page, body);
    if (!values) {
      return std::unexpected(std::move(values.error()));
    }
    const SettingsPage& rules = kSettingsPages[page];
    std::optional<SettingsRefusal> refusal;
    if (!page_keys_in_range(page, *values)) {
      refusal = settings_refusal(rules.refusal_status, rules.refusal);
    }
    SettingsWriteChange change;
    if (rules.check == KeyCheck::BeforeLoad) {
      change.early = refusal;
    }
    change.change =
        [page, refusal, values = std::move(*values)](
            OpenNapRuntimeSettings settings,
            const AdminServices&) -> std::expected<OpenNapRuntimeSettings, SettingsRefusal> {
      if (refusal) {
        return std::unexpected(*refusal);
      }
      return with_page_keys(page, std::move(settings), values);
    };
    return change;
  };
  write.answer = [page](const OpenNapSettings& settings, const AdminServices&) {
    return admin_api::settings_key_document_text(page, settings.revision, settings.runtime);
  };
  return write;
}

template <class Route, Route (*Make)(std::size_t)>
std::vector<Route> every_key_page() {
  std::vector<Route> routes;
  routes.reserve(kSettingsPages.size());
  for (std::size_t page = 0; page < kSettingsPages.size(); ++page) {
    routes.push_back(Make(page));
  }
  return routes;
}

} // namespace

std::span<const SettingsReadRoute> settings_key_reads() {
  static const std::vector<SettingsReadRoute> reads =
      every_key_page<SettingsReadRoute, key_page_read>();
  return reads;
}

std::span<const SettingsWriteRoute> settings_key_writes() {
  static const std::vector<SettingsWriteRoute> writes =
      every_key_page<SettingsWriteRoute, key_page_write>();
  return writes;
}

} // namespace kestrum
