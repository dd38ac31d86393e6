// The lookups of the message paths: the terminals a delivery reaches, and what a private
// message needs of its sender and of the user it goes to (PrivateMessageSessions), each in
// one registry lock and without copying whole records.

#include "registry/private_message_sessions.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {
namespace {

MessageTerminal message_terminal_of(const SessionEntry& entry) {
  const SessionRecord& record = *entry.record;
  return MessageTerminal{
      .reach = entry.reach,
      .handle = record.handle,
      .live = entry.live(),
      .alive = record.alive && record.alive->load(std::memory_order_acquire),
      .utf8 = record.identity.text_encoding == 1,
      .refuses_messages = (record.identity.mode_mask & protocol::kUserModeMsg) != 0,
      .xkp_9320_on = record.xkp_9320_on,
  };
}

template <class Terminals> void append_committed_terminals(const UserSlot& user, Terminals& out) {
  out.reserve(user.terminals.size());
  for (const SessionEntry& entry : user.terminals) {
    if (entry.committed()) {
      out.push_back(message_terminal_of(entry));
    }
  }
}

bool ignore_list_holds(const UserSlot& user, std::string_view ignored_key) {
  for (const SessionEntry& entry : user.terminals) {
    if (!entry.committed() || !entry.record->ignore_list) {
      continue;
    }
    for (const std::string& name : *entry.record->ignore_list) {
      if (name == ignored_key) {
        return true;
      }
    }
  }
  return false;
}

} // namespace

std::vector<MessageTerminal> SessionRegistry::message_terminals(std::string_view username_key) const {
  std::vector<MessageTerminal> terminals;
  const auto lock = read_state();
  if (const UserSlot* user = state_.slot(username_key)) {
    append_committed_terminals(*user, terminals);
  }
  return terminals;
}

PrivateMessageParties PrivateMessageSessions::parties(const SessionHandle& sender,
                                                      std::string_view recipient_key) const {
  PrivateMessageParties parties;
  const auto lock = registry_->read_state();
  const RegistryState& state = registry_->state_;
  // The sender's key is the key of its slot: a committed name always folds to it.
  const auto sender_id = state.sessions.find(sender.id);
  const UserSlot* sender_user =
      sender_id == state.sessions.end() ? nullptr : sender_id->second.slot;
  if (sender_user != nullptr) {
    for (const SessionEntry& entry : sender_user->terminals) {
      if (entry.handle() == sender) {
        if (entry.committed()) {
          const SessionIdentity& identity = entry.record->identity;
          parties.sender = PrivateMessageParties::Sender{
              .name = identity.name,
              .level = identity.level,
              .muzzled = identity.muzzled,
              .error_notice_off = identity.error_notice_off,
          };
        }
      } else if (entry.live()) {
        parties.sender_siblings.push_back(message_terminal_of(entry));
      }
    }
  }
  const UserSlot* recipient = state.slot(recipient_key);
  if (recipient == nullptr) {
    return parties;
  }
  const SessionEntry* preferred = preferred_terminal(recipient->terminals);
  if (preferred == nullptr || !preferred->committed()) {
    return parties;
  }
  const SessionIdentity& identity = preferred->record->identity;
  PrivateMessageParties::Recipient& found = parties.recipient.emplace();
  found.name = identity.name;
  found.level = identity.level;
  found.cloaked = identity.cloaked;
  append_committed_terminals(*recipient, parties.recipient_terminals);
  bool any_alive = false;
  bool all_refuse = true;
  for (const MessageTerminal& terminal : parties.recipient_terminals) {
    if (terminal.alive) {
      any_alive = true;
      all_refuse = all_refuse && terminal.refuses_messages;
    }
  }
  found.refuses_messages = any_alive && all_refuse;
  found.ignores_sender =
      sender_id != state.sessions.end() &&
      ignore_list_holds(*recipient, sender_id->second.username_key);
  return parties;
}

std::optional<AccountRef>
PrivateMessageSessions::sender_account(const SessionHandle& sender) const {
  const std::optional<SessionSnapshot> snapshot = registry_->snapshot_by_session(sender);
  if (!snapshot) {
    return std::nullopt;
  }
  return snapshot->identity.account;
}

bool PrivateMessageSessions::hotlist_holds(std::string_view username_key,
                                           std::string_view nick_key) const {
  return registry_->hotlist_contains(username_key, nick_key);
}

bool PrivateMessageSessions::reads_utf8(std::string_view username_key) const {
  const std::optional<SessionSnapshot> recipient = registry_->snapshot_by_username(username_key);
  return !recipient || recipient->identity.text_encoding != 0;
}

} // namespace kestrum
