// The account and host operations of SkerrowLink (declared in skerrow_link.hpp).

#include <algorithm>
#include <utility>

#include "core/text_trim.hpp"
#include "dyndns/provider_answer.hpp"
#include "dyndns/skerrow_link.hpp"
#include "dyndns/skerrow_sealed_data.hpp"
#include "json/json_codec.hpp"
#include "persistence/passwords/secret_bytes.hpp"

namespace kestrum {
namespace {

constexpr std::size_t kMaxPasswordBytes = 512;
constexpr std::size_t kMaxAvailabilityLabelBytes = 63;
constexpr std::size_t kMaxAvailabilityDomainBytes = 253;

SkerrowError operation_error(SkerrowError::Kind kind) { return SkerrowError{kind, {}, {}}; }

} // namespace

// Takes its transport and credentials as arguments, so link_account can try credentials that are
// not stored yet and list_hosts can use the stored ones.
std::expected<HostList, SkerrowError> list_provider_hosts(const SkerrowTransport& transport,
                                                          const SkerrowOrigins& origins,
                                                          const ProviderCredentials& credentials) {
  const ProviderRequest request = host_list_request(origins, credentials);
  return read_provider_answer<HostList>(transport.send(request));
}

// Proves the credentials by fetching the host list before anything is stored: a refused login or
// an unreachable provider leaves an existing link as it was. The fetched list is returned to the
// caller.
std::expected<HostList, SkerrowError> SkerrowLink::link_account(std::string_view email,
                                                                std::string_view password) {
  auto address = normalize_email_address(email);
  if (!address) {
    return std::unexpected(address.error());
  }
  if (password.empty() || password.size() > kMaxPasswordBytes) {
    return std::unexpected(operation_error(SkerrowError::Kind::Invalid));
  }
  // Copies the address, which is still needed for the stored account further down.
  const ProviderCredentials credentials(*address, std::string(password));
  auto hosts = list_provider_hosts(transport(), origins(), credentials);
  if (!hosts) {
    return std::unexpected(hosts.error());
  }
  auto sealed = seal_provider_text(database(), password);
  if (!sealed) {
    return std::unexpected(sealed.error());
  }
  {
    // Taken only now, so that the lock is not held during the network request. The state is loaded
    // inside it, because load, change and store must form one step against other writers.
    const std::lock_guard lock(state_lock());
    auto state = load_state(database());
    if (!state) {
      return std::unexpected(state.error());
    }
    state->set_account(std::move(*address), std::move(*sealed));
    // A device registration under way, and the outcome of an earlier one, no longer apply once an
    // account is linked directly.
    state->registration.reset();
    state->registration_outcome.reset();
    if (auto stored = store_state(*state); !stored) {
      return std::unexpected(stored.error());
    }
  }
  // Rung after the lock's scope has closed, so a woken reader finds the new state stored and the
  // lock released.
  update_signal().ring();
  change_signal().ring();
  return std::move(*hosts);
}

std::expected<HostList, SkerrowError> SkerrowLink::list_hosts() {
  auto state = load_state(database());
  if (!state) {
    return std::unexpected(state.error());
  }
  if (!state->account) {
    return std::unexpected(operation_error(SkerrowError::Kind::NotLinked));
  }
  // A copy of the account as it was used, kept for the comparison after the request, by which time
  // the stored one may have been replaced.
  const skerrow::StoredAccount used = *state->account;
  auto credentials = unseal_provider_text(database(), used);
  if (!credentials) {
    return std::unexpected(credentials.error());
  }
  auto hosts = list_provider_hosts(transport(), origins(), *credentials);
  // Only refused credentials change stored state; other errors, such as an unreachable provider,
  // go straight back to the caller.
  if (!hosts && hosts.error().kind == SkerrowError::Kind::BadCredentials) {
    const std::lock_guard lock(state_lock());
    auto current = load_state(database());
    if (!current) {
      return std::unexpected(current.error());
    }
    // Only the credentials that were refused are halted: an account linked meanwhile
    // deserves its own try.
    if (current->account == used) {
      current->halted = std::string(skerrow_result_word(SkerrowResultCode::Badauth));
      // If the halt cannot be stored, that storage error is returned in place of the provider's
      // refusal.
      if (auto stored = store_state(*current); !stored) {
        return std::unexpected(stored.error());
      }
    }
  }
  return hosts;
}

std::expected<Availability, SkerrowError> SkerrowLink::check_availability(std::string_view label,
                                                                          std::string_view domain) {
  // Trimming comes before the length checks, so surrounding blanks do not count: " home " is a
  // label of 4 bytes. No account is needed, as the request carries no credentials.
  label = trim_white_space(label);
  domain = trim_white_space(domain);
  if (label.empty() || label.size() > kMaxAvailabilityLabelBytes || domain.empty() ||
      domain.size() > kMaxAvailabilityDomainBytes) {
    return std::unexpected(operation_error(SkerrowError::Kind::Invalid));
  }
  const ProviderRequest request = availability_request(origins(), label, domain);
  return read_provider_answer<Availability>(transport().send(request));
}

// Chooses the primary among hosts already selected; it does not add one. The name is normalized
// first because the comparison with the stored names is exact.
std::expected<void, SkerrowError> SkerrowLink::set_primary_host(std::string_view host) {
  auto name = normalize_host_name(host);
  if (!name) {
    return std::unexpected(name.error());
  }
  {
    const std::lock_guard lock(state_lock());
    auto state = load_state(database());
    if (!state) {
      return std::unexpected(state.error());
    }
    // An account without selected hosts has nothing to choose from and gets the same answer as no
    // account at all.
    if (!state->account || state->hosts.empty()) {
      return std::unexpected(operation_error(SkerrowError::Kind::NotLinked));
    }
    const bool known = std::any_of(state->hosts.begin(), state->hosts.end(),
                                   [&name](const skerrow::StoredHost& stored) {
                                     return stored.fqdn == *name;
                                   });
    if (!known) {
      return std::unexpected(operation_error(SkerrowError::Kind::Invalid));
    }
    // Choosing the current primary again skips the write, though the change signal below still
    // rings.
    if (state->primary != *name) {
      state->primary = std::move(*name);
      if (auto stored = store_state(*state); !stored) {
        return std::unexpected(stored.error());
      }
    }
  }
  change_signal().ring();
  return {};
}

} // namespace kestrum
