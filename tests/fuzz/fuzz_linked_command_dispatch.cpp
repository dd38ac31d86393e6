// Fuzzes the dispatch of commands from linked servers: the route every type, route and
// text encoding takes, and the sender and author checks over a small directory. The
// first two input bytes are the message type, the third the route (0..2), the fourth the
// text encoding (0..2); the rest is the payload. Checks:
//   - a type that goes to no family ends with the outcome its route names, and only the
//     invalid-route and broadcast private-message lines are ever named;
//   - a checked sender is a directory user of the command's link, spelt as the payload
//     spells it, at the level the type asks for;
//   - an author is such a user too, and its name is the payload's first word.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "linked_commands/link_command_routing.hpp"
#include "linked_commands/linked_command_sender.hpp"

namespace {

using namespace kestrum;

void check(bool condition, int line = __builtin_LINE()) {
  if (!condition) {
    std::fprintf(stderr, "check failed at line %d\n", line);
    std::abort();
  }
}

constexpr std::uint64_t kLink = 7;

class SmallDirectory final : public UserDirectory {
public:
  SmallDirectory() {
    add("mod", kLink, UserLevel::Moderator);
    add("Admin", kLink, UserLevel::Admin);
    add("leech", kLink, UserLevel::Leech);
    add("away", 8, UserLevel::Elite);
  }
  std::optional<NetworkUserView> lookup_network_user(std::string_view) const override {
    return std::nullopt;
  }
  std::vector<RemoteLocation> remote_locations(std::string_view) const override { return {}; }
  UserPresence find_user_presence(std::string_view) const override { return {}; }
  std::vector<NetworkUserView> remote_user_entries(std::string_view nick) const override {
    std::string key(nick);
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    const auto found = entries_.find(key);
    return found == entries_.end() ? std::vector<NetworkUserView>{} : found->second;
  }

private:
  void add(std::string name, std::uint64_t link, UserLevel level) {
    NetworkUserView entry;
    entry.name = name;
    entry.link_id = static_cast<std::int64_t>(link);
    entry.level = level;
    std::string key = name;
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    entries_[key].push_back(entry);
  }
  std::map<std::string, std::vector<NetworkUserView>> entries_;
};

const SmallDirectory& directory() {
  static const SmallDirectory instance;
  return instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ScopedDiagnosticSink quiet{[](std::string_view) {}};
  if (size < 4) {
    return 0;
  }
  const auto type = static_cast<std::uint16_t>(data[0] | data[1] << 8);
  const LinkCommandOrigin origin{static_cast<std::uint8_t>(data[2] % 3),
                                 static_cast<std::uint8_t>(data[3] % 3), 22, kLink};
  const std::string_view payload(reinterpret_cast<const char*>(data + 4), size - 4);

  const LinkCommandRoute route = route_link_command(type, origin);
  if (route.family == LinkCommandFamily::None) {
    check(route.error_id.empty() || route.error_id == "invalid-command-route" ||
          route.error_id == "broadcast-route");
    check(route.error_id.empty() == route.event.empty());
  }

  const LinkFrame frame{type, protocol::SharedBytes::copy_of(payload)};
  if (const auto sender = resolve_link_command_sender(&directory(), origin, frame)) {
    check(sender->view.link_id == static_cast<std::int64_t>(kLink));
    check(payload.starts_with(sender->name + " "));
    const std::optional<UserLevel> needed = required_sender_level(type);
    check(needed.has_value() && user_level_number(sender->level) >= user_level_number(*needed));
  } else {
    (void)sender_check_outcome(sender.error());
  }
  if (const auto author = resolve_link_command_author(&directory(), origin, payload)) {
    check(payload.substr(0, payload.find(' ')) == author->name);
  }
  return 0;
}
