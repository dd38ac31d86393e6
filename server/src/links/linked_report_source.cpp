#include "links/linked_report_source.hpp"

namespace kestrum {

void LinkedReportSlot::install(std::weak_ptr<LinkedReportSource> source) {
  std::weak_ptr<LinkedReportSource> previous;
  {
    const std::lock_guard lock(mutex_);
    previous = std::exchange(source_, std::move(source));
  }
}

std::shared_ptr<LinkedReportSource> LinkedReportSlot::upgrade() const {
  const std::lock_guard lock(mutex_);
  return source_.lock();
}

void ExtendedReportTable::update(std::int32_t link_id, ExtendedReportFigures figures) {
  const std::lock_guard lock(mutex_);
  entries_[link_id] = figures;
}

void ExtendedReportTable::remove(std::int32_t link_id) {
  const std::lock_guard lock(mutex_);
  entries_.erase(link_id);
}

std::optional<ExtendedReportFigures>
lookup_extended_report_entry(const ExtendedReportTable& table, std::int32_t link_id) {
  const std::lock_guard lock(table.mutex_);
  const auto found = table.entries_.find(link_id);
  if (found == table.entries_.end()) {
    return std::nullopt;
  }
  return found->second;
}

} // namespace kestrum
