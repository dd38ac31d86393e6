// Device registration of SkerrowLink (skerrow_link.hpp): starting it, polling the
// provider for its end, opening the delivered password, recording the outcome.

#include <algorithm>
#include <string>
#include <utility>

#include <openssl/rand.h>

#include "core/device_id_hash.hpp"
#include "core/diagnostic_line.hpp"
#include "dyndns/device_identity.hpp"
#include "dyndns/provider_answer.hpp"
#include "dyndns/skerrow_link.hpp"
#include "dyndns/skerrow_sealed_data.hpp"
#include "encoding/hex_digits.hpp"
#include "encoding/utf8.hpp"
#include "json/json_codec.hpp"

namespace kestrum {
namespace {

constexpr std::int64_t kExpiryGraceSecs = 3600;
constexpr std::uint64_t kMinPollDelaySecs = 10;


// Random bytes of a secret; Storage when the system source fails.
std::expected<SecretBytes, SkerrowError> random_secret(std::size_t size) {
  SecretBytes bytes(size);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(size)) != 1) {
    return std::unexpected(skerrow_error(SkerrowError::Kind::Storage));
  }
  return bytes;
}

std::span<const unsigned char, kX25519KeyBytes> key_span(const SecretBytes& key) {
  return std::span<const unsigned char, kX25519KeyBytes>(
      reinterpret_cast<const unsigned char*>(key.view().data()), kX25519KeyBytes);
}

// The stored "pollInterval" when at least 11, else 10: the link never polls faster.
std::uint64_t poll_delay(const skerrow::StoredRegistration& registration) noexcept {
  return registration.poll_interval > kMinPollDelaySecs ? registration.poll_interval
                                                        : kMinPollDelaySecs;
}

} // namespace

std::expected<void, SkerrowError> SkerrowLink::start_registration(std::string_view email,
                                                                  std::string_view locale,
                                                                  std::int64_t now) {
  auto address = normalize_email_address(email);
  if (!address) {
    return std::unexpected(address.error());
  }
  auto private_key = random_secret(kX25519KeyBytes);
  if (!private_key) {
    return std::unexpected(private_key.error());
  }
  const X25519Key public_key = x25519_public_key(key_span(*private_key));

  std::string device_source;
  if (std::optional<std::string> guid = machine_guid_text(services_.machine_id_file)) {
    device_source = std::move(*guid);
  } else {
    const std::lock_guard lock(state_lock_);
    auto state = load_state(db_);
    if (!state) {
      return std::unexpected(state.error());
    }
    if (!state->device_seed) {
      auto seed = random_secret(32);
      if (!seed) {
        return std::unexpected(seed.error());
      }
      state->device_seed = encoding::lower_hex(seed->view());
      if (auto stored = store_state(*state); !stored) {
        return std::unexpected(stored.error());
      }
    }
    device_source = *state->device_seed;
  }

  const ProviderRequest request = build_provider_json_request(
      origins_.api + std::string(kSkerrowApiPrefix) + "/registrations",
      {{"X-Device-Id", device_id_hash(device_source)}},
      registration_request_body(*address, locale, public_key));
  auto accepted = read_provider_answer<skerrow::Accepted>(transport().send(request), 202);
  if (!accepted) {
    return std::unexpected(accepted.error());
  }
  struct WipeToken {
    std::string& token;
    ~WipeToken() { wipe_secret(token); }
  } wipe_token{accepted->poll_token};
  if (!is_valid_registration_id(accepted->registration_id) || accepted->poll_token.empty()) {
    return std::unexpected(skerrow_error(SkerrowError::Kind::Unexpected));
  }

  auto sealed_key = seal_provider_text(db_, private_key->view());
  private_key = SecretBytes{}; // the raw key lives on only sealed
  if (!sealed_key) {
    return std::unexpected(sealed_key.error());
  }
  auto sealed_token = seal_provider_text(db_, accepted->poll_token);
  if (!sealed_token) {
    return std::unexpected(sealed_token.error());
  }
  {
    const std::lock_guard lock(state_lock_);
    auto state = load_state(db_);
    if (!state) {
      return std::unexpected(state.error());
    }
    state->registration = skerrow::StoredRegistration{accepted->registration_id,
                                                      std::move(*sealed_token),
                                                      std::move(*sealed_key),
                                                      *address,
                                                      registration_expiry(*accepted, now),
                                                      registration_poll_interval(*accepted)};
    state->registration_outcome.reset();
    if (auto stored = store_state(*state); !stored) {
      return std::unexpected(stored.error());
    }
  }
  registration_signal_.ring();
  return {};
}

std::expected<RegistrationPoll, SkerrowError> SkerrowLink::poll_registration(std::int64_t now) {
  auto state = load_state(db_);
  if (!state) {
    return std::unexpected(state.error());
  }
  if (!state->registration) {
    return RegistrationPoll{};
  }
  const skerrow::StoredRegistration registration = *state->registration;
  const RegistrationPoll again{poll_delay(registration)};
  auto token = open_sealed_provider_bytes(db_, registration.poll_token);
  if (!token) {
    return std::unexpected(token.error());
  }
  if (!encoding::is_valid_utf8(token->view())) {
    return std::unexpected(skerrow_error(SkerrowError::Kind::Storage));
  }
  std::string bearer = "Bearer ";
  bearer += token->view();
  const ProviderRequest request = build_provider_get(
      origins_.api + std::string(kSkerrowApiPrefix) + "/registrations/" +
          percent_encode_component(registration.id),
      {{"Authorization", std::move(bearer)}});
  std::optional<ProviderReply> reply = transport().send(request);
  const WipeReplyOnExit wipe(reply);

  const auto finish = [&](std::string_view outcome) -> std::expected<RegistrationPoll, SkerrowError> {
    if (auto recorded = record_registration_outcome(registration.id, outcome, std::nullopt);
        !recorded) {
      return std::unexpected(recorded.error());
    }
    return RegistrationPoll{};
  };
  if (!reply) {
    if (now > saturating_add_seconds(registration.expires_at, kExpiryGraceSecs)) {
      return finish("expired");
    }
    return again;
  }
  if (reply->status == 401 || reply->status == 404) {
    return finish("lost");
  }
  if (reply->status == 429) {
    return RegistrationPoll{std::max(*again.delay, reply->retry_after.value_or(0))};
  }
  if (reply->status != 200) {
    return again;
  }
  auto answer = json_from_text<skerrow::State>(reply->body);
  if (!answer) {
    return again;
  }
  const RegistrationPollStep step = registration_poll_step(*answer);
  switch (step.kind) {
  case RegistrationPollStep::Kind::PollAgain:
    return again;
  case RegistrationPollStep::Kind::Finished:
    return finish(step.outcome);
  case RegistrationPollStep::Kind::Open:
    break;
  }
  if (auto completed = complete_registration(registration, *answer->sealed_password, answer->email);
      !completed) {
    return std::unexpected(completed.error());
  }
  return RegistrationPoll{};
}

std::expected<void, SkerrowError>
SkerrowLink::complete_registration(const skerrow::StoredRegistration& registration,
                                   const SealedPassword& sealed,
                                   const std::optional<std::string>& answer_email) {
  auto key = open_sealed_private_key(db_, registration.private_key);
  if (!key) {
    return std::unexpected(key.error());
  }
  auto password = open_sealed_password(key_span(*key), sealed, registration.id);
  key = SecretBytes{};
  if (!password) {
    DiagnosticLine("KESTRUM_SKERROW_REGISTRATION_UNREADABLE")
        .field("error", error_debug(password.error()))
        .emit();
    return record_registration_outcome(registration.id, "unreadable", std::nullopt);
  }
  std::string email = registration.email;
  if (answer_email) {
    if (auto valid = normalize_email_address(*answer_email)) {
      email = std::move(*valid);
    }
  }
  auto sealed_password = seal_provider_text(db_, password->view());
  if (!sealed_password) {
    return std::unexpected(sealed_password.error());
  }
  auto recorded = record_registration_outcome(
      registration.id, "completed",
      skerrow::StoredAccount{std::move(email), std::move(*sealed_password)});
  if (recorded) {
    update_signal_.ring();
    change_signal_.ring();
  }
  return recorded;
}

std::expected<void, SkerrowError>
SkerrowLink::record_registration_outcome(std::string_view id, std::string_view outcome,
                                         std::optional<skerrow::StoredAccount> account) {
  DiagnosticLine("KESTRUM_SKERROW_REGISTRATION").field("outcome", outcome).emit();
  const std::lock_guard lock(state_lock_);
  auto state = load_state(db_);
  if (!state) {
    return std::unexpected(state.error());
  }
  if (!state->registration || state->registration->id != id) {
    return {};
  }
  state->registration.reset();
  state->registration_outcome = std::string(outcome);
  if (account) {
    state->set_account(std::move(account->email), std::move(account->password));
  }
  return store_state(*state);
}

std::expected<void, SkerrowError> SkerrowLink::clear_registration() {
  const std::lock_guard lock(state_lock_);
  auto state = load_state(db_);
  if (!state) {
    return std::unexpected(state.error());
  }
  if (!state->registration && !state->registration_outcome) {
    return {};
  }
  state->registration.reset();
  state->registration_outcome.reset();
  return store_state(*state);
}

} // namespace kestrum
