#include "links/backup/vwb_link_exchange.hpp"

#include <utility>

#include "vwb/service/vwb_backup_service.hpp"

namespace kestrum {

namespace {

class VwbLinkExchange final : public LinkBackupExchange {
public:
  explicit VwbLinkExchange(std::shared_ptr<VwbBackupService> service)
      : service_(std::move(service)) {}

  [[nodiscard]] bool is_enabled() const override { return service_->is_enabled(); }
  [[nodiscard]] std::string link_hello() override { return service_->link_hello(); }
  [[nodiscard]] bool accept_link_hello(std::string_view body, std::string_view host) override {
    return service_->accept_link_hello(body, host);
  }
  [[nodiscard]] std::vector<VwbLinkAnnouncement> link_hello_messages() override {
    return service_->announce_to_link();
  }
  [[nodiscard]] std::uint64_t dump_records_to_link(VwbLinkFrameQueue& queue) override {
    return service_->dump_to_link(queue);
  }
  [[nodiscard]] bool handle_link_message(std::int32_t link, const LinkFrame& frame) override {
    return service_->handle_link_message(link, frame);
  }
  void apply_link_handles(const std::set<std::int32_t>& present) override {
    service_->handle_link_lost(present);
  }

private:
  std::shared_ptr<VwbBackupService> service_;
};

} // namespace

std::shared_ptr<LinkBackupExchange> make_vwb_link_exchange(std::shared_ptr<VwbBackupService> service) {
  if (!service) {
    return nullptr;
  }
  return std::make_shared<VwbLinkExchange>(std::move(service));
}

} // namespace kestrum
