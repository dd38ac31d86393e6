#pragma once

// What the extended report reads of the server links: the linked servers the link
// runtime knows (LinkedReportSource, installed by the link start into a
// LinkedReportSlot) and the per-link figures the links report (ExtendedReportTable).
// Until the link runtime runs, the slot stays empty and the report has the local row
// only.
//
// LinkedReportSlot holds a weak reference: the slot never keeps the link runtime
// alive, and a dead reference reads as an empty slot. Every member of both holders is
// thread-safe and takes its lock only for one copy or one update, never across an await.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace kestrum {

// One linked server as the link runtime lists it.
struct LinkedReportServer {
  std::string name;         // the configured name
  std::string display_name; // shown instead of `name` when not empty
  std::int32_t link_id = 0; // the key of ExtendedReportTable
  std::uint16_t port = 0;

  friend bool operator==(const LinkedReportServer&, const LinkedReportServer&) = default;
};

class LinkedReportSource {
public:
  virtual ~LinkedReportSource() = default;
  // The linked servers, in report order.
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<LinkedReportServer>> linked_servers() = 0;
  // Server name -> console user name of that server.
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>>
  console_names() = 0;
};

class LinkedReportSlot {
public:
  // Replaces the reference (the previous one is released).
  void install(std::weak_ptr<LinkedReportSource> source);
  // The source while it lives; null when the slot is empty or the source is gone.
  [[nodiscard]] std::shared_ptr<LinkedReportSource> upgrade() const;

private:
  mutable std::mutex mutex_;
  std::weak_ptr<LinkedReportSource> source_;
};

// The figures one link reports for its server.
struct ExtendedReportFigures {
  std::uint64_t users = 0;
  std::uint64_t count = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint8_t state = 0;

  friend bool operator==(const ExtendedReportFigures&, const ExtendedReportFigures&) = default;
};

// The per-link table, keyed by link id.
class ExtendedReportTable {
public:
  // Stores the figures of `link_id` (replacing earlier ones).
  void update(std::int32_t link_id, ExtendedReportFigures figures);
  // Forgets `link_id` (its link ended).
  void remove(std::int32_t link_id);

private:
  friend std::optional<ExtendedReportFigures>
  lookup_extended_report_entry(const ExtendedReportTable& table, std::int32_t link_id);
  mutable std::mutex mutex_;
  std::unordered_map<std::int32_t, ExtendedReportFigures> entries_;
};

// The figures of `link_id`; none when the table has no entry for it.
[[nodiscard]] std::optional<ExtendedReportFigures>
lookup_extended_report_entry(const ExtendedReportTable& table, std::int32_t link_id);

} // namespace kestrum
