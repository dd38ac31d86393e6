#include "admin/settings/generated_password_routes.hpp"

#include <memory>
#include <string>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "async/blocking_step.hpp"
#include "core/openssl_owners.hpp"
#include "documents/admin_api/account_documents.hpp"
#include "json/json_codec.hpp"
#include "persistence/activity/audit_events.hpp"
#include "persistence/sealing/generated_password_settings.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

// Changing it changes the secret every installation derives from the same text.
constexpr std::string_view kSecretLabel = "kestrum generated password secret v1\n";
static_assert(kSecretLabel.size() == 37);
constexpr std::string_view kGeneratedUnavailable = "generated_password_unavailable";

using SharedGenerated = std::shared_ptr<const GeneratedPasswordRouteState>;

void generated_audit(const GeneratedPasswordRouteState& state, const AuthenticatedAdmin& admin,
                     std::string_view target, AuditOutcome outcome) {
  if (state.operation_log) {
    (void)state.operation_log->record_audit(
        admin.actor(), AuditAction::AdminPasswordGeneratedSettings, target, outcome, std::nullopt);
  }
}

AdminResponse generated_view_answer(bool enabled, bool configured) {
  return AdminResponse::json(
      200, json_to_text(admin_api::GeneratedPasswordStatusDocument{enabled, configured}));
}

struct GeneratedView {
  bool enabled = true;
  bool configured = false;
};

asio::awaitable<AdminResponse> get_generated_password(SharedGenerated state, AdminRequest request) {
  if (!authenticated_admin_from_request(request)) {
    co_return admin_missing_administrator();
  }
  auto load = [db = state->db]() -> std::optional<GeneratedView> {
    const auto enabled = read_generated_password_enabled(db);
    if (!enabled) {
      return std::nullopt;
    }
    const auto configured = generated_password_settings_exist(db);
    return GeneratedView{*enabled, configured && *configured};
  };
  const auto view = co_await run_blocking_step(*state->pool, std::move(load));
  if (!view || !*view) {
    co_return AdminResponse::error(503, kGeneratedUnavailable);
  }
  co_return generated_view_answer((*view)->enabled, (*view)->configured);
}

// How far a PUT got: the switch, then the secret.
enum class GeneratedWrite : std::uint8_t { SwitchFailed, SecretFailed, Done };

asio::awaitable<AdminResponse> put_generated_password(SharedGenerated state, AdminRequest request) {
  auto front = admin_document<admin_api::GeneratedPasswordDocument>(request);
  if (!front) {
    co_return std::move(front.error());
  }
  const AuthenticatedAdmin& admin = front->admin;
  admin_api::GeneratedPasswordDocument& body = front->document;
  const bool enabled = body.enabled;
  const bool new_secret = !body.secret.empty();
  auto write = [db = state->db, document = std::move(body)]() -> GeneratedWrite {
    // The switch on and no secret given, on a server that never stored the settings: what
    // a read of it answers, sent back. Storing the switch would draw a random secret the
    // save never asked for (and the page would read otherwise after it); the switch
    // already reads on, and the first generated password draws the secret then.
    const auto stored = generated_password_settings_exist(db);
    if (!stored) {
      return GeneratedWrite::SwitchFailed;
    }
    const bool unchanged = !*stored && document.enabled && document.secret.empty();
    if (!unchanged && !set_generated_password_enabled(db, document.enabled)) {
      return GeneratedWrite::SwitchFailed;
    }
    if (!document.secret.empty()) {
      auto derived = derive_generated_password_secret(document.secret.reveal());
      if (!derived) {
        return GeneratedWrite::SecretFailed;
      }
      const std::string_view bytes(reinterpret_cast<const char*>(derived->data()), derived->size());
      const bool replaced = replace_generated_password_secret(db, bytes).has_value();
      OPENSSL_cleanse(derived->data(), derived->size());
      if (!replaced) {
        return GeneratedWrite::SecretFailed;
      }
    }
    return GeneratedWrite::Done;
  };
  const auto written = co_await run_blocking_step(*state->pool, std::move(write));
  if (!written || *written == GeneratedWrite::SwitchFailed) {
    generated_audit(*state, admin, "settings", AuditOutcome::Failure);
    co_return AdminResponse::error(503, kGeneratedUnavailable);
  }
  if (new_secret) {
    generated_audit(*state, admin, "secret",
                    *written == GeneratedWrite::Done ? AuditOutcome::Success
                                                     : AuditOutcome::Failure);
    if (*written != GeneratedWrite::Done) {
      co_return AdminResponse::error(503, kGeneratedUnavailable);
    }
  }
  generated_audit(*state, admin, "settings", AuditOutcome::Success);
  auto exists = [db = state->db] { return generated_password_settings_exist(db); };
  const auto configured = co_await run_blocking_step(*state->pool, std::move(exists));
  co_return generated_view_answer(enabled, configured && *configured && **configured);
}

} // namespace

std::optional<std::array<std::uint8_t, 32>>
derive_generated_password_secret(std::string_view text) {
  std::array<std::uint8_t, 32> digest{};
  const EvpMdCtxPtr context(EVP_MD_CTX_new());
  unsigned int length = 0;
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), kSecretLabel.data(), kSecretLabel.size()) != 1 ||
      EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

AdminRouter generated_password_router(GeneratedPasswordRouteState state) {
  return admin_document_routes(std::move(state), "/api/v1/admin/settings/generated-password",
                               get_generated_password, put_generated_password);
}

} // namespace kestrum
