#include "persistence/schema/revision_triggers.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace kestrum::schema_text {

std::vector<RevisionTrigger> revision_triggers(const RevisionTriggerSet& set) {
  struct Event {
    std::string_view word;
    std::string_view name;
  };
  static constexpr std::array<Event, 3> kEvents{{
      {"INSERT", "insert"},
      {"UPDATE", "update"},
      {"DELETE", "delete"},
  }};
  std::vector<RevisionTrigger> triggers;
  for (const Event& event : kEvents) {
    if (event.word == "UPDATE" && !set.on_update) {
      continue;
    }
    std::string name = fmt::format("{}_after_{}", set.prefix, event.name);
    std::string text = fmt::format("CREATE TRIGGER {} AFTER {} ON {} BEGIN UPDATE "
                                   "admin_read_revisions SET revision = revision + 1 WHERE "
                                   "scope = '{}'; END",
                                   name, event.word, set.table, set.scope);
    triggers.push_back({std::move(name), std::move(text)});
  }
  return triggers;
}

} // namespace kestrum::schema_text
