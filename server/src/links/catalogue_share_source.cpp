#include "links/catalogue_share_source.hpp"

#include <utility>

#include "shares/runtime/share_catalogue.hpp"

namespace kestrum {

namespace {

class CatalogueShareSource final : public LinkShareSource {
public:
  explicit CatalogueShareSource(std::shared_ptr<ShareCatalogue> catalogue)
      : catalogue_(std::move(catalogue)) {}

  [[nodiscard]] std::uint64_t epoch() const override {
    return catalogue_->shared.mutations->load();
  }
  [[nodiscard]] std::optional<ShareVisibleTotals> totals() const override {
    auto totals = catalogue_->storage.link_sync_totals();
    if (!totals) {
      return std::nullopt;
    }
    return *totals;
  }

private:
  std::shared_ptr<ShareCatalogue> catalogue_;
};

} // namespace

std::shared_ptr<const LinkShareSource>
catalogue_share_source(std::shared_ptr<ShareCatalogue> catalogue) {
  return std::make_shared<const CatalogueShareSource>(std::move(catalogue));
}

} // namespace kestrum
