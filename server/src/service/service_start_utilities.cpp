#include "service/service_start_utilities.hpp"

#include "runtime/session_runtime.hpp"
#include "settings/open_nap_settings_load.hpp"

namespace kestrum {

std::string read_protocol_language_name(const Database& database) {
  auto settings = load_open_nap_settings(database);
  if (!settings) {
    return {};
  }
  return std::move(settings->runtime.protocol_language_name);
}

std::function<std::int64_t()> make_online_count_source(const OpenNapService& service) {
  return [service]() -> std::int64_t {
    const std::shared_ptr<const SessionRuntime>& runtime = service.session_runtime();
    return runtime ? read_shared_counter(*runtime) : -1;
  };
}

} // namespace kestrum
