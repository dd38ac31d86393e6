// Admission: the limit pre-checks, the reservation of a nickname and the commit that
// turns a reservation into a committed terminal.

#include <algorithm>
#include <limits>

#include "registry/session_registry.hpp"

namespace kestrum {
namespace {


// Admits a terminal in two stages: a reservation places an uncommitted entry under a nickname and
// a session id, and commit later finds that entry by its handle, checks it again and fills in its
// record. The users map holds the entries and the sessions map leads from an id to its key and
// slot, so a reservation adds to both under one hold of the registry lock. The pre-checks answer
// only for the moment of the call, which is why commit counts addresses and logins itself. commit
// takes the lifecycle, membership and registry mutexes in that order and publishes after releasing
// the last.
bool counted_by_address_limit(UserLevel level) noexcept {
  return is_user_or_below(level);
}

// The generation of a new entry `id`: SessionIdInUse when an entry has that id,
// GenerationExhausted when the counter has run out.
std::expected<std::uint64_t, SessionRegistryError> take_generation(RegistryState& state,
                                                                   const SessionId& id) {
  if (state.sessions.contains(id)) {
    return std::unexpected(SessionRegistryError::SessionIdInUse);
  }
  // The maximum itself is never handed out, so the increment below cannot wrap and give a later
  // entry the generation of an earlier one.
  if (state.next_generation == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(SessionRegistryError::GenerationExhausted);
  }
  return state.next_generation++;
}

} // namespace

// With 3 connections per address and 10 logins a minute, an ordinary remote user gets a
// per-address limit of 3 and the enforced mode, while a moderator gets no address limit and the
// counted mode.
AdmissionLimits login_admission_limits(const ConnectionLimits& limits, UserLevel level,
                                       const IpAddress& address, bool exempt) noexcept {
  const bool privileged = is_moderator_or_above(level);
  AdmissionLimits out;
  // A configured 0 means no limit: the optional then stays empty and commit skips the address
  // count.
  if (limits.max_connections_per_ip != 0 && !privileged && !exempt &&
      !is_local_network_address(address)) {
    out.per_address_limit = limits.max_connections_per_ip;
  }
  out.login_rate_limit = limits.max_new_logins_per_minute;
  if (limits.max_new_logins_per_minute == 0) {
    out.rate_mode = kRateModeNotLimited;
  } else {
    // Exempt and privileged logins are never refused by the rate, but commit still counts them, so
    // they use up room in the window that ordinary logins share.
    out.rate_mode = !exempt && !privileged ? kRateModeEnforced : kRateModeCounted;
  }
  return out;
}

// A bare reservation already makes the name taken, because reserve puts the slot into the users
// map. The answer can be outdated once the lock is gone, so reserve tests the key again.
bool SessionRegistry::is_name_taken(std::string_view nickname) const {
  const std::string key = nick_key(nickname);
  const auto lock = read_state();
  return state_.users.contains(key);
}

// Takes no lock itself: the caller must hold the registry lock, as connection_limit_reached and
// commit do. A closing terminal still counts until finish_removal erases it.
std::uint64_t SessionRegistry::count_address_sessions(const IpAddress& address) const {
  const IpAddress wanted = ipv4_unmapped(address);
  std::uint64_t count = 0;
  for (const auto& [key, user] : state_.users) {
    for (const SessionEntry& entry : user.terminals) {
      // committed() has to be asked first, since the level and the address are read through the
      // record.
      if (entry.committed() && counted_by_address_limit(entry.record->identity.level) &&
          ipv4_unmapped(entry.record->address) == wanted) {
        ++count;
      }
    }
  }
  return count;
}

bool SessionRegistry::connection_limit_reached(const IpAddress& address,
                                               std::uint64_t limit) const {
  const auto lock = lock_state();
  // The limit is taken literally, so 0 counts as reached even with no session; reading 0 as
  // unlimited is left to login_admission_limits.
  return count_address_sessions(address) >= limit;
}

void SessionRegistry::refresh_login_rate_window() {
  const auto now = clock_->monotonic_now();
  LoginRateWindow& window = state_.login_rate_window;
  // The window is fixed, not sliding: it restarts at the first call made kLength or more after its
  // start, and the whole count is dropped at once. The caller must hold the registry lock.
  if (now - window.start >= LoginRateWindow::kLength) {
    window.start = now;
    window.count = 0;
  }
}

// Only looks at the count, though it may restart an expired window; the login itself is counted in
// commit.
bool SessionRegistry::login_rate_limit_reached(std::uint64_t limit) {
  const auto lock = lock_state();
  refresh_login_rate_window();
  return state_.login_rate_window.count >= limit;
}

std::expected<SessionHandle, SessionRegistryError>
SessionRegistry::reserve(std::string username_key, const SessionId& id, std::uint64_t terminal) {
  const auto lock = lock_state();
  // Tested before the generation is taken, so a refused name uses up no number.
  if (state_.users.contains(username_key)) {
    return std::unexpected(SessionRegistryError::UsernameUnavailable);
  }
  const auto generation = take_generation(state_, id);
  if (!generation) {
    return std::unexpected(generation.error());
  }
  UserSlot user;
  user.terminals.push_back(new_reservation(id, *generation, terminal));
  user.primary_terminal = terminal;
  // The key is copied here because the next statement still moves it into the owner row, which
  // also keeps the address of the slot inside the map.
  UserSlot& placed = state_.users.emplace(username_key, std::move(user)).first->second;
  state_.sessions.emplace(id, SessionOwner{std::move(username_key), &placed});
  ++state_.revision;
  return SessionHandle{id, *generation};
}

std::expected<SessionHandle, SessionRegistryError>
SessionRegistry::reserve_additional_terminal(std::string username_key, const SessionId& id,
                                             std::uint64_t terminal) {
  {
    const auto lock = lock_state();
    if (UserSlot* user = state_.slot(username_key)) {
      bool any_committed = false;
      for (const SessionEntry& entry : user->terminals) {
        // Other reservations neither block the new one nor vouch for it: a slot that holds nothing
        // but reservations is refused below.
        if (!entry.committed()) {
          continue;
        }
        const SessionIdentity& identity = entry.record->identity;
        // A guest or the console keeps its name to itself. Whether the newcomer belongs to the
        // same account is not known yet and is compared in commit.
        if (!identity.account || identity.level == UserLevel::Console) {
          return std::unexpected(SessionRegistryError::UsernameUnavailable);
        }
        any_committed = true;
      }
      if (!any_committed) {
        return std::unexpected(SessionRegistryError::UsernameUnavailable);
      }
      const auto generation = take_generation(state_, id);
      if (!generation) {
        return std::unexpected(generation.error());
      }
      user->terminals.push_back(new_reservation(id, *generation, terminal));
      state_.sessions.emplace(id, SessionOwner{std::move(username_key), user});
      ++state_.revision;
      return SessionHandle{id, *generation};
    }
  }
  // Reached only when the name has no slot. The lock above is released by then, since reserve
  // locks for itself; if another thread takes the name in between, reserve answers
  // UsernameUnavailable.
  return reserve(std::move(username_key), id, terminal);
}

std::expected<SessionHandle, SessionRegistryError>
SessionRegistry::reserve_console_session(std::string username_key, const SessionId& id) {
  const std::lock_guard lifecycle(*lifecycle_mutex_);
  return reserve(std::move(username_key), id, 0);
}

// Every error leaves the reservation in place, still uncommitted, so removing it is up to the
// caller.
std::expected<AliveFlag, SessionRegistryError> SessionRegistry::commit(CommitRequest request) {
  // Made before the locks: the record keeps its own copies of both senders.
  std::shared_ptr<const TerminalReach> reach =
      std::make_shared<const TerminalReach>(TerminalReach{request.outbox, request.control});
  const std::lock_guard lifecycle(*lifecycle_mutex_);
  const std::lock_guard membership(membership_mutex_);
  std::unique_lock registry(registry_mutex_);

  // The lookup goes by id alone; the generation is compared further down, where the entry must
  // match the whole handle.
  const auto reserved = state_.sessions.find(request.handle.id);
  if (reserved == state_.sessions.end()) {
    return std::unexpected(SessionRegistryError::ReservationNotFound);
  }
  const std::string& username_key = reserved->second.username_key;
  if (nick_key(request.identity.name) != username_key) {
    return std::unexpected(SessionRegistryError::IdentityUsernameMismatch);
  }
  const AdmissionLimits& limits = request.limits;
  // The terminal being committed is not in the count yet: with a limit of 3, two committed
  // sessions let it in and three refuse it.
  if (limits.per_address_limit &&
      count_address_sessions(request.address) >= *limits.per_address_limit) {
    return std::unexpected(SessionRegistryError::ConnectionLimitReached);
  }
  // The place in the lifecycle sink is claimed before anything is recorded, because a full sink
  // could not be reported once the record is in. A successful answer may still hold a null permit,
  // hence the tests below.
  auto place = reserve_lifecycle_place();
  if (!place) {
    return std::unexpected(place.error());
  }
  // Returned to the sink by its destructor on every error below.
  std::unique_ptr<LifecyclePermit> permit = std::move(*place);

  UserSlot* user = state_.slot(username_key);
  SessionEntry* entry = nullptr;
  if (user != nullptr) {
    for (SessionEntry& candidate : user->terminals) {
      if (candidate.handle() == request.handle) {
        entry = &candidate;
        break;
      }
    }
  }
  if (entry == nullptr) {
    return std::unexpected(SessionRegistryError::ReservationNotFound);
  }
  if (entry->committed()) {
    return std::unexpected(SessionRegistryError::AlreadyCommitted);
  }

  // Several committed terminals are allowed only for one registered account, and never
  // for the console.
  const SessionIdentity& identity = request.identity;
  const bool may_share = identity.account.has_value() && identity.level != UserLevel::Console;
  bool other_committed = false;
  bool other_live = false;
  const SessionEntry* first_other_committed = nullptr;
  for (const SessionEntry& other : user->terminals) {
    if (&other == entry || !other.committed()) {
      continue;
    }
    const SessionIdentity& theirs = other.record->identity;
    // Two terminals of one account pass, while a guest fails as soon as any other terminal under
    // the name is committed.
    if (!may_share || theirs.account != identity.account || theirs.level == UserLevel::Console) {
      return std::unexpected(SessionRegistryError::UsernameUnavailable);
    }
    other_committed = true;
    // A closing terminal is still committed but no longer live, and the two flags part here: the
    // first decides who is primary, the second whether the transfer baseline is set anew.
    other_live = other_live || !other.closing;
    if (first_other_committed == nullptr) {
      first_other_committed = &other;
    }
  }

  // Placed after the other checks so that a login refused for another reason uses up no room in
  // the window.
  if (limits.rate_mode != kRateModeNotLimited) {
    refresh_login_rate_window();
    LoginRateWindow& window = state_.login_rate_window;
    // With a limit of 10, the tenth login sees a count of 9 and passes, and the eleventh sees 10
    // and is refused.
    if ((limits.rate_mode & kRateModeEnforced) != 0 && window.count >= limits.login_rate_limit) {
      return std::unexpected(SessionRegistryError::NewLoginRateLimitReached);
    }
    if (window.count != std::numeric_limits<std::uint64_t>::max()) {
      ++window.count;
    }
  }

  // Every check has passed: nothing below fails.
  const bool primary = !other_committed;
  // Sets the baseline from which removal works out what was transferred: starting at 100 and
  // ending at 130 gives a delta of 30. While another terminal is live its baseline must stay, or
  // the part already transferred would drop out of the delta.
  if (!other_live) {
    const TransferCounters& from = first_other_committed != nullptr
                                       ? first_other_committed->record->identity.transfer_counters
                                       : identity.transfer_counters;
    user->carried_totals = std::pair{from.total_downloads, from.total_uploads};
  }
  if (primary) {
    user->primary_terminal = entry->terminal;
  }

  // Read under the lifecycle lock, which a peer's snapshot of the users takes after the
  // mark is set (note_announcement_peers).
  LoginAnnouncement announced;
  if (permit && request.announcement != nullptr &&
      announcement_peers_.load(std::memory_order_acquire)) {
    auto [sender, receiver] = make_one_shot<LoginAnnounced>();
    announced = LoginAnnouncement(std::move(sender));
    *request.announcement = std::move(receiver);
  }
  std::optional<SessionPresence> login;
  if (permit) {
    // Copies the identity, so it must be built before the record below moves it out of the
    // request.
    login = SessionPresence{
        .handle = request.handle,
        .identity = request.identity,
        .address = request.address,
        .username_key = {},
        .outcome = 1,
        .terminal_flag = !other_committed,
        .channel_names = {},
        .close_code = SessionEntry::kNoCloseCode,
        .announced = std::move(announced),
    };
  }

  entry->record = SessionRecord{
      .identity = std::move(request.identity),
      .xkp_hash_state = std::move(request.xkp_hash_state),
      .flood_history = {},
      .flood_muzzled_until = std::nullopt,
      .alive = entry->alive,
      .outbox = std::move(request.outbox),
      .control = std::move(request.control),
      .ignore_list = std::make_shared<const std::vector<std::string>>(),
      .handle = request.handle,
      .xkp_punch_table = std::move(request.xkp_punch_table),
      .login_time = clock_->unix_seconds(),
      .connecting_port = request.connecting_port,
      .local_port = request.local_port,
      .address = request.address,
      .transport = request.transport,
      .xkp_9274_on = request.xkp_9274_on,
      .xkp_9320_on = request.xkp_9320_on,
      .xkp_login_flag = request.xkp_login_flag,
      .whois_notice_off = request.whois_notice_off,
      .primary = primary,
  };
  entry->reach = std::move(reach);
  entry->login_secret = std::move(request.login_secret);

  state_.add_sorted_row(sorted_session_key(username_key, entry->id), username_key);
  const bool dispatch_was_pending = state_.append_upsert(*entry);
  Publication publication = take_publication(dispatch_was_pending);
  AliveFlag alive = entry->alive;
  // Only the registry mutex is released. The membership mutex stays held through the login
  // presence, and finish_removal needs it too, so the logout of this session cannot overtake its
  // login.
  registry.unlock();

  publish_and_wait(std::move(publication));
  if (permit) {
    permit->send_presence(std::move(*login), true);
  }
  return alive;
}

} // namespace kestrum
