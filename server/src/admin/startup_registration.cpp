#include "admin/startup_registration.hpp"

#include <utility>

#include "async/blocking_step.hpp"
#include "core/diagnostic_line.hpp"
#include "documents/admin_api/account_documents.hpp"
#include "json/json_codec.hpp"
#include "json/json_text_writer.hpp"
#include "persistence/activity/audit_events.hpp"
#include "platform/autostart_control.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using AutostartErrorKind = AutostartError::Kind;
using SharedRegistration = std::shared_ptr<const StartupRegistrationState>;

constexpr std::string_view kRegistrationUnavailable = "startup_registration_unavailable";

class XdgAutostartBackend final : public AutostartBackend {
public:
  XdgAutostartBackend(std::filesystem::path executable, bool starts_here)
      : control_(std::move(executable)), starts_here_(starts_here) {}

  std::expected<AutostartState, AutostartError> status() const override {
    if (auto unsupported = without_home()) {
      return std::unexpected(*unsupported);
    }
    const auto read = control_.read_autostart_status();
    if (!read) {
      return std::unexpected(AutostartError{AutostartErrorKind::Io, read.error()});
    }
    return AutostartState{read->stored_command, read->present, read->matches};
  }

  std::expected<void, AutostartError> set_enabled(bool enabled) const override {
    if (auto unsupported = without_home()) {
      return std::unexpected(*unsupported);
    }
    if (auto set = control_.set_autostart(enabled); !set) {
      return std::unexpected(AutostartError{AutostartErrorKind::Io, set.error()});
    }
    return {};
  }

  std::string command() const override { return control_.autostart_command(); }
  bool starts_this_data_root() const override { return starts_here_; }

private:
  // Without a home directory there is nowhere to put an entry: not an I/O failure.
  static std::optional<AutostartError> without_home() {
    if (autostart_entry_path()) {
      return std::nullopt;
    }
    return AutostartError{AutostartErrorKind::Unsupported, {}};
  }

  AutostartControl control_;
  bool starts_here_;
};

// The answer of both methods, from what the backend reported.
struct RegistrationRead {
  std::expected<AutostartState, AutostartError> state;
  std::string command;
  bool starts_here = false;
  std::optional<AutostartError> set_failure; // PUT only
};

RegistrationRead read_registration(const AutostartBackend& backend) {
  return RegistrationRead{backend.status(), backend.command(), backend.starts_this_data_root(), {}};
}

AdminResponse registration_unavailable(std::string_view cause) {
  DiagnosticLine("KESTRUM_STARTUP_REGISTRATION_DEGRADED").field("error", cause).emit();
  return AdminResponse::error(503, kRegistrationUnavailable);
}

AdminResponse registration_unsupported() {
  return AdminResponse::json(200, R"({"supported":false})");
}

AdminResponse registration_answer(const RegistrationRead& read) {
  if (!read.state) {
    return read.state.error().kind == AutostartErrorKind::Unsupported
               ? registration_unsupported()
               : registration_unavailable(error_text(read.state.error()));
  }
  const AutostartState& state = *read.state;
  std::string body = R"({"supported":true,"enabled":)";
  body += state.enabled ? "true" : "false";
  body += R"(,"pointsHere":)";
  body += state.points_here ? "true" : "false";
  body += R"(,"registeredCommand":)";
  append_json_string_or_null(body, state.registered_command);
  body += R"(,"command":)";
  append_json_string(body, read.command);
  body += R"(,"startsThisDataRoot":)";
  body += read.starts_here ? "true" : "false";
  body += '}';
  return AdminResponse::json(200, std::move(body));
}

asio::awaitable<AdminResponse> get_registration(SharedRegistration state,
                                                AdminRequest /*request*/) {
  if (!state->backend) {
    co_return registration_unsupported();
  }
  auto job = [backend = state->backend] { return read_registration(*backend); };
  const auto read = co_await run_blocking_step(*state->pool, std::move(job));
  if (!read) {
    co_return registration_unavailable("join");
  }
  co_return registration_answer(*read);
}

asio::awaitable<AdminResponse> put_registration(SharedRegistration state, AdminRequest request) {
  auto front = admin_document<admin_api::StartupRegistrationDocument>(request);
  if (!front) {
    co_return std::move(front.error());
  }
  const AuthenticatedAdmin& admin = front->admin;
  admin_api::StartupRegistrationDocument& body = front->document;
  if (!state->backend) {
    co_return registration_unsupported();
  }
  const bool enabled = body.enabled;
  auto job = [backend = state->backend, enabled] {
    const auto set = backend->set_enabled(enabled);
    RegistrationRead read = read_registration(*backend);
    if (!set) {
      read.set_failure = set.error();
    }
    return read;
  };
  const auto read = co_await run_blocking_step(*state->pool, std::move(job));
  if (!read) {
    co_return registration_unavailable("join");
  }
  const std::optional<AutostartError>& failure = read->set_failure;
  if (state->operation_log) {
    const AuditOutcome outcome = !failure ? AuditOutcome::Success
                                 : failure->kind == AutostartErrorKind::Unsupported
                                     ? AuditOutcome::Rejected
                                     : AuditOutcome::Failure;
    (void)state->operation_log->record_audit(admin.actor(),
                                             AuditAction::AdminStartupRegistrationUpdate,
                                             enabled ? "enable" : "disable", outcome, std::nullopt);
  }
  if (failure) {
    co_return failure->kind == AutostartErrorKind::Unsupported
        ? registration_unsupported()
        : registration_unavailable(error_text(*failure));
  }
  co_return registration_answer(*read);
}

} // namespace

std::string error_text(const AutostartError& error) {
  if (error.kind == AutostartErrorKind::Unsupported) {
    return "autostart is not supported on this platform";
  }
  return "autostart I/O error: " + error.cause.message();
}

std::shared_ptr<const AutostartBackend>
xdg_autostart_backend(const ExecutableLocation& location) {
  return std::make_shared<const XdgAutostartBackend>(location.executable,
                                                     location.directory_is_program_directory);
}

AdminRouter startup_registration_router(StartupRegistrationState state) {
  return admin_document_routes(std::move(state), "/api/v1/admin/startup-registration",
                               get_registration, put_registration);
}

} // namespace kestrum
