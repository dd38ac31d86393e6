// Data-port and link-speed changes of live sessions: the direct changes, and the changes
// ordered with the lifecycle queue, whose consumer applies them and answers the
// requester through a completion slot.

#include <utility>
#include <variant>

#include "registry/session_registry.hpp"

namespace kestrum {
namespace {

// The live handles of `username_key`'s user, in list order.
std::vector<SessionHandle> live_handles_of_user(const RegistryState& state,
                                                std::string_view username_key) {
  std::vector<SessionHandle> handles;
  if (const UserSlot* user = state.slot(username_key)) {
    for (const SessionEntry& entry : user->terminals) {
      if (entry.live()) {
        handles.push_back(entry.handle());
      }
    }
  }
  return handles;
}

void send_delegated_change(LifecyclePermit& permit, DataPortChangeRequest request) {
  permit.send_data_port_change(std::move(request));
}

void send_delegated_change(LifecyclePermit& permit, LinkSpeedChangeRequest request) {
  permit.send_link_speed_change(std::move(request));
}

// The shape of both delegated changes: `change_one(handle)` for a request naming a
// terminal; for one naming a user, `change_each(handle)` for each of the live terminals
// `user_terminals(user)` gives, a later outcome replacing the one kept when
// `replaces(kept, next)`. The request's completion slot is told the outcome kept.
template <class Request, class UserTerminals, class ChangeOne, class ChangeEach, class Replaces>
void complete_delegated_change(Request request, UserTerminals user_terminals, ChangeOne change_one,
                               ChangeEach change_each, Replaces replaces) {
  using Outcome = decltype(change_one(std::declval<const SessionHandle&>()));
  Outcome outcome = std::unexpected(SessionRegistryError::ReservationNotFound);
  if (const auto* handle = std::get_if<SessionHandle>(&request.target)) {
    outcome = change_one(*handle);
  } else {
    for (const SessionHandle& terminal : user_terminals(std::get<std::string>(request.target))) {
      Outcome one = change_each(terminal);
      if (replaces(outcome, one)) {
        outcome = std::move(one);
      }
    }
  }
  if (request.completion) {
    request.completion->complete(std::move(outcome));
  }
}

} // namespace

template <class Make>
std::expected<DelegatedChangeReceiver, SessionRegistryError>
SessionRegistry::delegate_change(const boost::asio::any_io_executor& executor, Make&& make) {
  const std::lock_guard membership(membership_mutex_);
  auto place = reserve_lifecycle_place();
  if (!place) {
    return std::unexpected(place.error());
  }
  std::unique_ptr<LifecyclePermit> permit = std::move(*place);
  auto [sender, receiver] = make_one_shot<DelegatedChangeOutcome>(executor);
  auto request = make(std::make_shared<LifecycleCompletionSlot>(std::move(sender)));
  if (permit) {
    send_delegated_change(*permit, std::move(request));
  } else {
    apply_delegated_change(std::move(request));
  }
  return std::move(receiver);
}

template <class Make>
std::expected<void, SessionRegistryError> SessionRegistry::send_or_apply_change(Make&& make) {
  const std::lock_guard membership(membership_mutex_);
  auto place = reserve_lifecycle_place();
  if (!place) {
    return std::unexpected(place.error());
  }
  // Made only now: a request refused for want of a place never reached anybody, and its
  // completion slot must not tell its requester that it went unanswered.
  auto request = make();
  if (std::unique_ptr<LifecyclePermit> permit = std::move(*place)) {
    send_delegated_change(*permit, std::move(request));
  } else {
    apply_delegated_change(std::move(request));
  }
  return {};
}

std::expected<std::optional<std::string>, SessionRegistryError>
SessionRegistry::set_data_port(const SessionHandle& handle, std::optional<std::uint16_t> expected,
                               std::uint16_t port) {
  const auto lock = lock_state();
  SessionEntry* entry = state_.find_live(handle);
  if (entry == nullptr) {
    return std::unexpected(SessionRegistryError::ReservationNotFound);
  }
  SessionIdentity& identity = entry->record->identity;
  if ((expected && *expected != identity.data_port) || identity.data_port == port) {
    return std::optional<std::string>();
  }
  identity.data_port = port;
  ++state_.revision;
  return std::optional<std::string>(identity.name);
}

std::expected<std::optional<std::string>, SessionRegistryError>
SessionRegistry::set_data_port_as(const SessionHandle& actor, const SessionHandle& target,
                                  std::uint16_t port) {
  const auto lock = lock_state();
  const SessionEntry* acting = state_.find_live(actor);
  SessionEntry* entry = state_.find_live(target);
  if (acting == nullptr || entry == nullptr) {
    return std::unexpected(SessionRegistryError::ReservationNotFound);
  }
  const UserLevel actor_level = acting->record->identity.level;
  SessionIdentity& identity = entry->record->identity;
  if (!at_least(actor_level, UserLevel::Admin) || !outranks(actor_level, identity.level)) {
    return std::unexpected(SessionRegistryError::ReservationNotFound);
  }
  if (identity.data_port == port) {
    return std::optional<std::string>();
  }
  identity.data_port = port;
  ++state_.revision;
  return std::optional<std::string>(identity.name);
}

std::expected<DelegatedChangeReceiver, SessionRegistryError>
SessionRegistry::change_data_port(const boost::asio::any_io_executor& executor,
                                  const std::optional<SessionHandle>& actor,
                                  const SessionHandle& target,
                                  std::optional<std::uint16_t> expected, std::uint16_t port,
                                  std::string port_text) {
  return delegate_change(executor, [&](std::shared_ptr<LifecycleCompletionSlot> completion) {
    return DataPortChangeRequest{
        .target = target,
        .user_name = {},
        .port_text = std::move(port_text),
        .actor = actor,
        .expected_port = expected,
        .port = port,
        .completion = std::move(completion),
    };
  });
}

std::expected<void, SessionRegistryError>
SessionRegistry::post_data_port_change(const SessionHandle& target,
                                       std::optional<std::uint16_t> expected, std::uint16_t port,
                                       std::string port_text, void (*unanswered)() noexcept) {
  return send_or_apply_change([&] {
    return DataPortChangeRequest{
        .target = target,
        .user_name = {},
        .port_text = std::move(port_text),
        .actor = std::nullopt,
        .expected_port = expected,
        .port = port,
        .completion = std::make_shared<LifecycleCompletionSlot>(unanswered),
    };
  });
}

std::expected<DelegatedChangeReceiver, SessionRegistryError>
SessionRegistry::change_link_speed(const boost::asio::any_io_executor& executor,
                                   const std::optional<SessionHandle>& actor,
                                   const SessionHandle& target, std::uint8_t speed) {
  return delegate_change(executor, [&](std::shared_ptr<LifecycleCompletionSlot> completion) {
    return LinkSpeedChangeRequest{
        .target = target,
        .user_name = {},
        .by_session = true,
        .link_speed = speed,
        .actor = actor,
        .completion = std::move(completion),
    };
  });
}

void SessionRegistry::apply_delegated_change(DataPortChangeRequest request) {
  const std::optional<SessionHandle> actor = request.actor;
  const std::optional<std::uint16_t> expected = request.expected_port;
  const std::uint16_t port = request.port;
  complete_delegated_change(
      std::move(request),
      [this](const std::string& user) {
        const auto lock = lock_state();
        return live_handles_of_user(state_, user);
      },
      [&](const SessionHandle& target) -> DataPortChangeOutcome {
        return actor ? set_data_port_as(*actor, target, port) : set_data_port(target, expected, port);
      },
      [&](const SessionHandle& terminal) -> DataPortChangeOutcome {
        return set_data_port(terminal, expected, port);
      },
      // A change for every terminal of a user: the first change names the user.
      [](const DataPortChangeOutcome& kept, const DataPortChangeOutcome& next) {
        return !kept || (!*kept && next);
      });
}

void SessionRegistry::apply_delegated_change(LinkSpeedChangeRequest request) {
  const std::optional<SessionHandle> actor = request.actor;
  const std::uint8_t speed = request.link_speed;
  complete_delegated_change(
      std::move(request),
      [this](const std::string& user) {
        const auto lock = lock_state();
        return live_handles_of_user(state_, user);
      },
      [&](const SessionHandle& target) -> LinkSpeedChangeOutcome {
        if (actor) {
          return set_link_speed_as(*actor, target, speed);
        }
        return set_link_speed(target, speed);
      },
      [&](const SessionHandle& terminal) -> LinkSpeedChangeOutcome {
        return set_link_speed(terminal, speed);
      },
      [](const LinkSpeedChangeOutcome& kept, const LinkSpeedChangeOutcome&) {
        return !kept || kept->outcome != LinkSpeedChange::Outcome::Changed;
      });
}

} // namespace kestrum
