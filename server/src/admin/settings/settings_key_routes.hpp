#pragma once

// The reads and writes of the settings pages whose keys are all rows of the settings
// keys (documents/settings_keys.hpp), one route each made from its page's row:
//
//   GET  the page's document (admin_api/settings_key_documents.hpp) from the loaded
//        settings; 401 without an administrator where the page's row says so, 503 with
//        its `unavailable` code when the settings cannot be loaded.
//   PUT  through the write pipeline (settings_write_pipeline.hpp): the page's document,
//        then each key against its row's range. A key outside it is the page's
//        refusal, before the load or in the change as the page's row says; otherwise
//        the page's keys replace the loaded ones and the pipeline applies them. The
//        answer is the page's document from the applied settings.
//
// The tables are built once and outlive every router made from them.

#include <span>

#include "admin/settings/settings_route_support.hpp"
#include "admin/settings/settings_write_pipeline.hpp"

namespace kestrum {

[[nodiscard]] std::span<const SettingsReadRoute> settings_key_reads();
[[nodiscard]] std::span<const SettingsWriteRoute> settings_key_writes();

} // namespace kestrum
