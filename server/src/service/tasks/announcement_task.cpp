#include "service/tasks/announcement_task.hpp"

#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/blocking_pool.hpp"
#include "delivery/broadcasts/broadcast_events.hpp"
#include "delivery/directory/user_directory.hpp"
#include "delivery/egress/user_egress.hpp"
#include "delivery/egress/user_egress_delivery.hpp"
#include "persistence/activity/announcement_delivery.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/frames/session_text.hpp"
#include "protocol/users/user_mode.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/line_breaks.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

struct LocalTerminal {
  SessionHandle handle;
  bool utf8 = true;
};

// The pass's candidates in the order they were first seen, one per folded nickname.
struct CandidateTable {
  std::vector<AnnouncementSubject> subjects;
  std::unordered_map<std::string, std::size_t> index; // folded nickname -> subject

  bool contains(const std::string& key) const { return index.contains(key); }
  void put(const std::string& key, AnnouncementSubject subject) {
    const auto [found, added] = index.try_emplace(key, subjects.size());
    if (added) {
      subjects.push_back(std::move(subject));
    } else {
      subjects[found->second] = std::move(subject);
    }
  }
};

std::string nickname_subject(std::string_view nickname) {
  std::string key(1, '\x01');
  key += nickname;
  return key;
}

// Message 628 for one recipient encoding: none when the sender cannot be written in it,
// or not even one character of the body fits.
std::optional<protocol::Frame> announce_frame(std::size_t max_payload, std::string_view sender,
                                              std::string_view body, bool utf8) {
  auto encoded_sender = protocol::encode_session_text_strict(utf8, sender);
  auto encoded_body = protocol::encode_session_text_strict(utf8, body);
  if (!encoded_sender || !encoded_body) {
    return std::nullopt;
  }
  const std::size_t used = encoded_sender->size() + 1;
  const std::size_t room = max_payload > used ? max_payload - used : 0;
  const std::size_t cut = longest_decodable_prefix(*encoded_body, room, utf8);
  if (cut == 0) {
    return std::nullopt;
  }
  return protocol::encode_announce(*encoded_sender, std::string_view(*encoded_body).substr(0, cut));
}

} // namespace

asio::awaitable<void> deliver_announcement_once(AnnouncementTaskInputs inputs) {
  const AnnouncementSettings settings = inputs.settings.read();
  const std::shared_ptr<const SessionRuntime>& runtime = inputs.runtime;
  if (!settings.enabled || settings.body.empty() || !inputs.database || !runtime ||
      !runtime->registry || inputs.pool == nullptr) {
    co_return;
  }
  // Larger revisions cannot be stored, so no stored revision can match them.
  if (settings.revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    co_return;
  }
  SessionRegistry& registry = *runtime->registry;
  const std::vector<SessionRecipient> local = registry.announcement_recipients();
  std::vector<std::pair<std::string, NetworkUserView>> remote;
  if (runtime->user_directory) {
    remote = runtime->user_directory->users_snapshot();
  }
  const std::int64_t now = inputs.clock();
  const std::string body = crlf_line_ends(settings.body);

  std::unordered_map<std::string, std::vector<LocalTerminal>> terminals;
  CandidateTable candidates;
  for (const SessionRecipient& recipient : local) {
    const std::string key = nick_key(recipient.identity.name);
    terminals[key].push_back({recipient.handle, recipient.identity.text_encoding == 1});
    std::string subject;
    if (recipient.identity.account) {
      subject.assign(1, '\x00');
      subject.append(recipient.identity.account->begin(), recipient.identity.account->end());
    } else {
      subject = nickname_subject(recipient.identity.name);
    }
    candidates.put(key, {std::move(subject), recipient.identity.name});
  }
  for (const auto& [unused, user] : remote) {
    (void)unused;
    const std::string key = nick_key(user.name);
    if ((user.mode_mask & protocol::kUserModeAnnounce) != 0 || candidates.contains(key)) {
      continue;
    }
    candidates.put(key, {nickname_subject(user.name), user.name});
  }
  if (candidates.subjects.empty()) {
    co_return;
  }

  auto job = [database = *inputs.database, subjects = std::move(candidates.subjects),
              max = settings.max_deliveries, days = settings.interval_days, now,
              revision = static_cast<std::int64_t>(settings.revision)] {
    return record_announcement_delivery(database, subjects, max, days, now, revision);
  };
  const auto due = co_await inputs.pool->run(std::move(job));
  if (!due) {
    co_return;
  }

  const UserEgress egress = runtime->egress ? *runtime->egress
                                            : UserEgress(runtime->registry, runtime->user_directory,
                                                         runtime->max_payload);
  for (const std::string& name : *due) {
    const std::string key = nick_key(name);
    if (const auto found = terminals.find(key); found != terminals.end()) {
      for (const LocalTerminal& terminal : found->second) {
        std::optional<SessionSnapshot> snapshot =
            registry.find_terminal_snapshot(key, terminal.handle);
        if (!snapshot) {
          continue;
        }
        const std::optional<protocol::Frame> frame =
            announce_frame(runtime->max_payload, settings.sender, body, terminal.utf8);
        if (!frame) {
          continue;
        }
        (void)deliver_to_local_terminal(egress, local_location_of(std::move(*snapshot), key),
                                        std::span(&*frame, 1));
      }
      continue;
    }
    std::optional<ResolvedUser> resolved = resolve_user_location(egress, name);
    if (!resolved) {
      continue;
    }
    std::optional<protocol::Frame> frame =
        announce_frame(runtime->max_payload, settings.sender, body, resolved->text_encoding == 1);
    if (!frame) {
      continue;
    }
    (void)co_await deliver_frames_to_location(egress, std::move(resolved->user.location),
                                              std::move(*frame));
  }
}

asio::awaitable<void> run_announcement_delivery(AnnouncementTaskInputs inputs,
                                                WatchSubscription<bool> stop) {
  return run_periodically(std::move(inputs), &deliver_announcement_once, MissedTicks::CatchUp,
                          std::move(stop));
}

} // namespace kestrum
