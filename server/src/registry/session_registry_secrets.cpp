// Login secrets of live sessions, and the small per-session services: the ignore list,
// the confirmation of a "register" password, and the display names a link collision
// reads under its guard.

#include <algorithm>
#include <unordered_set>

#include "persistence/passwords/password_hash.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

bool SessionRegistry::login_password_matches(const SessionHandle& handle,
                                             std::string_view legacy_password) const {
  std::string stored;
  {
    const auto lock = lock_state();
    const SessionEntry* entry = state_.find_live(handle);
    if (entry == nullptr || entry->record->identity.account || !entry->login_secret) {
      return false;
    }
    stored = encode_legacy_password(*entry->login_secret);
  }
  bool equal = stored.size() == legacy_password.size();
  unsigned char difference = 0;
  for (std::size_t at = 0; equal && at < stored.size(); ++at) {
    difference |= static_cast<unsigned char>(stored[at] ^ legacy_password[at]);
  }
  std::fill(stored.begin(), stored.end(), '\0');
  return equal && difference == 0;
}

SecretCheck SessionRegistry::check_unregistered_secret(const SessionHandle& handle,
                                                       std::string_view text) const {
  const auto lock = lock_state();
  const SessionEntry* entry = state_.find_live(handle);
  if (entry == nullptr) {
    return SecretCheck::NotFound;
  }
  if (entry->record->identity.account || !entry->login_secret) {
    return SecretCheck::NoSecretHeld;
  }
  return encode_legacy_password(*entry->login_secret) == text ? SecretCheck::Matches
                                                              : SecretCheck::DoesNotMatch;
}

std::expected<SecretReplacement, SessionRegistryError>
SessionRegistry::replace_unregistered_secret(const SessionHandle& handle, std::string secret) {
  const auto lock = lock_state();
  SessionEntry* entry = state_.find_live(handle);
  if (entry == nullptr) {
    return std::unexpected(SessionRegistryError::ReservationNotFound);
  }
  if (entry->record->identity.account) {
    return SecretReplacement::Registered;
  }
  if (!entry->login_secret) {
    return std::unexpected(SessionRegistryError::ReservationNotFound);
  }
  if (*entry->login_secret == secret) {
    return SecretReplacement::Unchanged;
  }
  entry->login_secret = std::move(secret);
  return SecretReplacement::Replaced;
}

std::expected<void, SessionRegistryError>
SessionRegistry::record_password_change(const SessionHandle& handle, const AccountRef& account,
                                        std::string secret) {
  const auto lock = lock_state();
  SessionEntry* entry = state_.find_live(handle);
  if (entry == nullptr || entry->record->identity.account != account || !entry->login_secret) {
    return std::unexpected(SessionRegistryError::ReservationNotFound);
  }
  if (UserSlot* user = state_.slot_of_id(handle.id)) {
    for (SessionEntry& other : user->terminals) {
      if (&other != entry && other.live() && other.login_secret &&
          other.record->identity.account == account) {
        other.login_secret = secret;
      }
    }
  }
  entry->login_secret = std::move(secret);
  return {};
}

std::expected<IgnoreOutcome, SessionRegistryError>
SessionRegistry::add_ignore(const SessionHandle& handle, std::string name,
                            std::optional<std::size_t> limit) {
  const auto lock = lock_state();
  SessionEntry* entry = state_.find_live(handle);
  if (entry == nullptr) {
    return std::unexpected(SessionRegistryError::ReservationNotFound);
  }
  IgnoreList& list = entry->record->ignore_list;
  const std::vector<std::string> empty;
  const std::vector<std::string>& names = list ? *list : empty;
  if (std::find(names.begin(), names.end(), name) != names.end()) {
    return IgnoreOutcome::AlreadyPresent;
  }
  if (limit && names.size() >= *limit) {
    return IgnoreOutcome::LimitReached;
  }
  // A new list, so that snapshots keep the one they were taken with; newest first.
  auto changed = std::make_shared<std::vector<std::string>>();
  changed->reserve(names.size() + 1);
  changed->push_back(std::move(name));
  changed->insert(changed->end(), names.begin(), names.end());
  list = std::move(changed);
  return IgnoreOutcome::Added;
}

std::expected<IgnoreOutcome, SessionRegistryError>
SessionRegistry::remove_ignore(const SessionHandle& handle, std::string_view name) {
  const auto lock = lock_state();
  SessionEntry* entry = state_.find_live(handle);
  if (entry == nullptr) {
    return std::unexpected(SessionRegistryError::ReservationNotFound);
  }
  IgnoreList& list = entry->record->ignore_list;
  if (!list) {
    return IgnoreOutcome::NotListed;
  }
  const auto found = std::find(list->begin(), list->end(), name);
  if (found == list->end()) {
    return IgnoreOutcome::NotListed;
  }
  auto changed = std::make_shared<std::vector<std::string>>(list->begin(), found);
  changed->insert(changed->end(), std::next(found), list->end());
  list = std::move(changed);
  return IgnoreOutcome::Removed;
}

std::expected<std::size_t, SessionRegistryError>
SessionRegistry::clear_ignore_list(const SessionHandle& handle) {
  const auto lock = lock_state();
  SessionEntry* entry = state_.find_live(handle);
  if (entry == nullptr) {
    return std::unexpected(SessionRegistryError::ReservationNotFound);
  }
  IgnoreList& list = entry->record->ignore_list;
  const std::size_t held = list ? list->size() : 0;
  list = std::make_shared<const std::vector<std::string>>();
  return held;
}

std::expected<IgnoreList, SessionRegistryError>
SessionRegistry::ignore_list_of_session(const SessionHandle& handle) const {
  const auto lock = lock_state();
  const SessionEntry* entry = state_.find_live(handle);
  if (entry == nullptr) {
    return std::unexpected(SessionRegistryError::ReservationNotFound);
  }
  const IgnoreList& list = entry->record->ignore_list;
  return list ? list : std::make_shared<const std::vector<std::string>>();
}

RegisterConfirmation SessionRegistry::confirm_register_password(const SessionHandle& handle,
                                                                std::string_view password) {
  const auto lock = lock_state();
  SessionEntry* entry = state_.find_entry_mut(handle);
  if (entry == nullptr || entry->closing) {
    return RegisterConfirmation::NoSuchTerminal;
  }
  if (!entry->pending_register_password) {
    entry->pending_register_password.emplace(password);
    return RegisterConfirmation::Stored;
  }
  const std::string pending = std::move(*entry->pending_register_password);
  entry->pending_register_password.reset();
  return pending == password ? RegisterConfirmation::Confirmed : RegisterConfirmation::Mismatch;
}

std::vector<std::pair<std::string, bool>>
SessionRegistry::local_display_names(const LinkCollisionGuard& guard,
                                     std::span<const std::string> username_keys) {
  std::vector<std::pair<std::string, bool>> names;
  if (guard.registry_ == nullptr) {
    return names;
  }
  // The guard holds the registry lock: the state is read without taking it.
  const RegistryState& state = guard.registry_->state_;
  std::unordered_set<std::string_view> seen;
  for (const std::string& key : username_keys) {
    if (!seen.insert(key).second) {
      continue;
    }
    const UserSlot* user = state.slot(key);
    if (user == nullptr) {
      continue;
    }
    const auto first = std::find_if(user->terminals.begin(), user->terminals.end(),
                                    [](const SessionEntry& entry) { return entry.committed(); });
    if (first != user->terminals.end()) {
      const SessionIdentity& identity = first->record->identity;
      names.emplace_back(identity.name, identity.cloaked);
    }
  }
  return names;
}

} // namespace kestrum
