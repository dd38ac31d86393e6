#include "service/service_start_utilities.hpp"

#include "runtime/session_runtime.hpp"

namespace kestrum {

std::function<std::int64_t()> make_online_count_source(const OpenNapService& service) {
  return [service]() -> std::int64_t {
    const std::shared_ptr<const SessionRuntime>& runtime = service.session_runtime();
    return runtime ? read_shared_counter(*runtime) : -1;
  };
}

} // namespace kestrum
