#include "vwb/registry/vwb_registry.hpp"

#include <utility>

namespace kestrum {

void VwbRegistry::queue_server_storage_event(std::string error_id) {
  const std::lock_guard lock(lock_);
  pending_server_storage_events_.push_back(std::move(error_id));
}

std::vector<std::string> VwbRegistry::take_server_storage_events() {
  const std::lock_guard lock(lock_);
  return std::exchange(pending_server_storage_events_, {});
}

void VwbRegistry::publish_status_cell(ServerStorageStatusCell cell) {
  const std::lock_guard lock(status_lock_);
  status_cell_ = std::move(cell);
}

ServerStorageStatusCell VwbRegistry::status_cell() const {
  const std::lock_guard lock(status_lock_);
  return status_cell_;
}

std::optional<VwbHolderCheck> VwbRegistry::check_holder(const VwbRegistryContext&,
                                                        const SessionHandle&) {
  return std::nullopt;
}

std::vector<protocol::Frame> VwbRegistry::register_holder_proof(const VwbRegistryContext&,
                                                                const SessionHandle&,
                                                                const BackupKey32&, std::uint8_t) {
  return {};
}

void VwbRegistry::attach_holder(const VwbRegistryContext&, const SessionHandle&,
                                const std::vector<BackupKey32>&) {}

bool VwbRegistry::handle_link_message(const VwbRegistryContext&, std::int32_t,
                                      const protocol::Frame&) {
  return false;
}

std::vector<protocol::Frame> VwbRegistry::announce_to_link(const VwbRegistryContext&) {
  return {};
}

void VwbRegistry::handle_link_lost(const VwbRegistryContext&, const std::set<std::int32_t>&) {}

std::set<std::int64_t> VwbRegistry::connected_owner_ids(VwbConnection&) { return {}; }

std::optional<std::int64_t> VwbRegistry::run_proof_round(const VwbRegistryContext&) {
  return std::nullopt;
}

std::expected<std::optional<VwbSweepCounts>, std::string>
VwbRegistry::run_owner_pass(const VwbRegistryContext&) {
  return std::nullopt;
}

void VwbRegistry::resend_status(const VwbRegistryContext&, const SessionHandle&) {}

std::expected<void, std::string> VwbRegistry::reconcile_server_storage(const VwbRegistryContext&) {
  return {};
}

} // namespace kestrum
