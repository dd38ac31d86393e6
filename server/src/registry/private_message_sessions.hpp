#pragma once

// PrivateMessageSessions: what a private message asks of the session registry, and
// nothing else. The private message's paths (delivery/messages/private_message_delivery.cpp, and
// delivery/messages/link_relayed_frame.cpp for one that arrives over a link) include this header
// instead of session_registry.hpp; a new question of theirs goes here, not onto the
// registry.
//
// A view: it holds a pointer to the registry and copies nothing of its state. Each answer
// is read under the registry's read lock, as the registry's own lookups are: copies taken
// under the lock, referring to nothing in the registry afterwards. Cheap to make; make
// one where it is asked. The registry must outlive it; thread-safe as the registry is.
// The lookups are defined in registry/session_registry_messaging.cpp, beside the
// registry's other message lookups.

#include <optional>
#include <string_view>

#include "registry/session_handle.hpp"
#include "registry/session_record.hpp"
#include "registry/session_views.hpp"

namespace kestrum {

class SessionRegistry;

class PrivateMessageSessions {
public:
  explicit PrivateMessageSessions(const SessionRegistry& registry) noexcept
      : registry_(&registry) {}

  // What a message from the terminal `sender` to the user of `recipient_key` needs of
  // both, in one lookup (PrivateMessageParties, session_views.hpp): the sender as
  // session_summary finds it, the sender's other live terminals, and the recipient's
  // preferred terminal, terminals and ignore list when its preferred terminal is
  // committed. A default handle asks for the recipient's part alone.
  [[nodiscard]] PrivateMessageParties parties(const SessionHandle& sender,
                                              std::string_view recipient_key) const;
  // The account the sender's terminal logged in with (a queue request's friend check);
  // none when the terminal is gone or has none.
  [[nodiscard]] std::optional<AccountRef> sender_account(const SessionHandle& sender) const;
  // Whether a live terminal of the user of `username_key` has `nick_key` on its hotlist
  // (a queue request from a watched user is not counted as flooding).
  [[nodiscard]] bool hotlist_holds(std::string_view username_key, std::string_view nick_key) const;
  // Whether the user of `username_key` reads UTF-8: its preferred terminal's encoding,
  // UTF-8 when it is nowhere.
  [[nodiscard]] bool reads_utf8(std::string_view username_key) const;

private:
  const SessionRegistry* registry_;
};

} // namespace kestrum
