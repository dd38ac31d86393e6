// Fuzzes the dispatch of commands from linked servers: the route every type, route and
// text encoding takes, and the sender and author checks over a small directory. The
// first two input bytes are the message type, the third the route (0..2), the fourth the
// text encoding (0..2); the rest is the payload. Checks:
//   - a type that goes to no family ends with the outcome its route names, and only the
//     invalid-route and broadcast private-message lines are ever named;
//   - a checked sender is a directory user of the command's link, spelt as the payload
//     spells it, at the level the type asks for;
//   - an author is such a user too, and its name is the payload's first word;
//   - the families' own readers (private messages, user messages, variables, user modes,
//     cloaks, password changes, named senders) take what their payload holds and nothing
//     past it, and turn away only what they say they do.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "links/link_command_table.hpp"
#include "linked_commands/linked_command_readers.hpp"
#include "linked_commands/linked_command_sender.hpp"
#include "fuzz_check.hpp"
#include "protocol/users/moderation_request.hpp"

namespace {

using kestrum::fuzz::check;

using namespace kestrum;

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

bool within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// The reader of the family `type` goes to, over the payload.
void check_family_reader(std::uint16_t type, const LinkCommandOrigin& origin, std::string_view payload) {
  const bool utf8 = origin.utf8();
  switch (type) {
  case 205: {
    const auto message = read_linked_private_message(utf8, payload);
    if (message) {
      // The sender and the text are taken from the payload, a quoted token's quotes
      // left out; the target between them is not repeated.
      check(!message->target.empty());
      check(message->client_form.size() < payload.size());
      check(message->client_form.find(' ') != std::string::npos);
    } else {
      check(message.error() == "missing-fields" || message.error() == "target-encoding");
    }
    break;
  }
  case 8034:
    if (const auto message = read_linked_user_message(utf8, payload)) {
      check(!message->target.empty() && !message->word.empty());
      check(message->target.find(' ') == std::string::npos);
      check(message->word.find(' ') == std::string::npos);
      const std::size_t first = payload.find(' ');
      check(first != 0 && first != std::string_view::npos);
      const std::size_t second = payload.find(' ', first + 1);
      check(second != first + 1 && second != std::string_view::npos);
    }
    break;
  case 8033:
  case 750:
    if (const auto named = sender_named_by(&directory(), origin, payload)) {
      check(named->rest_offset > 0 && named->rest_offset <= payload.size());
      check(payload[named->rest_offset - 1] == ' ');
      check(named->view.link_id == static_cast<std::int64_t>(kLink));
      if (type == 8033) {
        if (const auto arguments =
                read_linked_config_arguments(utf8, payload.substr(named->rest_offset))) {
          check(arguments->find('=') == std::string::npos);
        }
      }
    }
    break;
  case 10203:
    if (const auto mode = read_linked_user_mode(payload)) {
      check(within(*mode, payload));
      check(mode->size() < payload.size() && payload[payload.size() - mode->size() - 1] == ' ');
    } else {
      check(payload.find(' ') == std::string_view::npos);
    }
    break;
  case 652:
    if (const auto cloak = read_linked_cloak(utf8, payload)) {
      const std::size_t space = cloak->find(' ');
      check(space != 0 && space != std::string::npos);
    } else {
      check(cloak.error() == LinkCommandOutcome::Dropped || cloak.error() == LinkCommandOutcome::NotExecuted);
    }
    break;
  case 753:
    if (kestrum::protocol::decode_linked_alter_password(
            kestrum::protocol::Frame{753, kestrum::protocol::SharedBytes::copy_of(payload)})) {
      const std::size_t space = payload.find(' ');
      check(space != 0 && space != std::string_view::npos && space + 1 < payload.size());
    }
    break;
  default:
    break;
  }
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
  const LinkCommandRow* row = link_command_row(type);
  const UserLevel needed =
      row != nullptr && row->sender_level ? *row->sender_level : UserLevel::Leech;
  if (const auto sender = resolve_link_command_sender(&directory(), origin, frame, needed)) {
    check(sender->view.link_id == static_cast<std::int64_t>(kLink));
    check(payload.starts_with(sender->name + " "));
    check(user_level_number(sender->level) >= user_level_number(needed));
  } else {
    (void)sender_check_outcome(sender.error());
  }
  if (const auto author = resolve_link_command_author(&directory(), origin, payload)) {
    check(payload.substr(0, payload.find(' ')) == author->name);
  }
  check_family_reader(type, origin, payload);
  return 0;
}
