#include "admin/access_control_routes.hpp"

#include <charconv>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "async/blocking_step.hpp"
#include "documents/admin_api/account_documents.hpp"
#include "json/json_codec.hpp"
#include "json/json_text_writer.hpp"
#include "persistence/access/access_control_rules.hpp"
#include "persistence/activity/audit_events.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kRules = "/api/v1/admin/access-control/rules";
constexpr std::string_view kRule = "/api/v1/admin/access-control/rules/{id}";
constexpr std::string_view kAccessControlUnavailable = "access_control_unavailable";

using SharedAccessState = std::shared_ptr<const AccessControlRouteState>;

void audit(const AccessControlRouteState& state, const AuthenticatedAdmin& admin,
           std::string_view target, AuditOutcome outcome) {
  if (state.operation_log) {
    (void)state.operation_log->record_audit(admin.actor(), AuditAction::AdminAccessControlUpdate,
                                            target, outcome, std::nullopt);
  }
}

AdminResponse ok_answer() { return AdminResponse::json(200, R"({"ok":true})"); }

// The {id} of the request as a signed 64-bit decimal number; none for anything else.
std::optional<std::int64_t> rule_id(const AdminRequest& request) {
  const auto found = request.captures.find("id");
  if (found == request.captures.end()) {
    return std::nullopt;
  }
  const std::string& text = found->second;
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return id;
}

AdminResponse invalid_rule_id(const AdminRequest& request) {
  const auto found = request.captures.find("id");
  return AdminResponse::text(400, "Invalid URL: Cannot parse `" +
                                      (found == request.captures.end() ? std::string() : found->second) +
                                      "` to a `i64`");
}

// The administrator and the {id} of a request on one rule; else the refusal to answer.
struct RuleRequest {
  AuthenticatedAdmin admin;
  std::int64_t id = 0;
};

std::expected<RuleRequest, AdminResponse> rule_request(const AdminRequest& request) {
  std::optional<AuthenticatedAdmin> admin = authenticated_admin_from_request(request);
  if (!admin) {
    return std::unexpected(admin_missing_administrator());
  }
  const std::optional<std::int64_t> id = rule_id(request);
  if (!id) {
    return std::unexpected(invalid_rule_id(request));
  }
  return RuleRequest{std::move(*admin), *id};
}

// The refusal after a blocking step on one rule: 503 when the step or the store failed,
// 404 when no rule has the id; none when the step found it.
template <class StepResult>
std::optional<AdminResponse> rule_step_refusal(const StepResult& result) {
  if (!result || !*result) {
    return AdminResponse::error(503, kAccessControlUnavailable);
  }
  if (!**result) {
    return AdminResponse::error(404, "access_rule_not_found");
  }
  return std::nullopt;
}

asio::awaitable<AdminResponse> list_access_rules(SharedAccessState state, AdminRequest request) {
  if (!authenticated_admin_from_request(request)) {
    co_return admin_missing_administrator();
  }
  auto load = [db = state->db] { return load_access_control_rules(db); };
  auto rules = co_await run_blocking_step(*state->pool, std::move(load));
  if (!rules || !*rules) {
    co_return AdminResponse::error(503, kAccessControlUnavailable);
  }
  co_return AdminResponse::json(
      200, json_to_text(admin_api::AccessControlRuleListDocument{std::move(**rules)}));
}

asio::awaitable<AdminResponse> create_access_rule(SharedAccessState state, AdminRequest request) {
  auto front = admin_document<admin_api::CreateDocument>(request);
  if (!front) {
    co_return std::move(front.error());
  }
  const AuthenticatedAdmin& admin = front->admin;
  admin_api::CreateDocument& body = front->document;
  const std::optional<AccessRuleAction> action = parse_access_action(body.action);
  if (!action) {
    audit(*state, admin, body.value, AuditOutcome::Rejected);
    co_return AdminResponse::error(400, "unsupported_access_action");
  }
  auto insert = [db = state->db, value = body.value, action = *action, enabled = body.enabled] {
    return insert_access_control_rule(db, value, action, enabled);
  };
  auto added = co_await run_blocking_step(*state->pool, std::move(insert));
  if (!added) {
    co_return AdminResponse::error(503, kAccessControlUnavailable);
  }
  if (!*added) {
    if (added->error().kind != AccessControlStoreError::Kind::InvalidRule) {
      co_return AdminResponse::error(503, kAccessControlUnavailable);
    }
    audit(*state, admin, body.value, AuditOutcome::Rejected);
    std::string refusal = R"({"detail":)";
    append_json_string(refusal, error_text(added->error().value_error));
    refusal += R"(,"error":"invalid_access_rule"})";
    co_return AdminResponse::json(400, std::move(refusal));
  }
  audit(*state, admin, (*added)->value, AuditOutcome::Success);
  co_return AdminResponse::json(200, json_to_text(**added));
}

asio::awaitable<AdminResponse> set_access_rule_enabled(SharedAccessState state,
                                                       AdminRequest request) {
  auto on_rule = rule_request(request);
  if (!on_rule) {
    co_return std::move(on_rule.error());
  }
  const auto& [admin, id] = *on_rule;
  auto body = request_document<admin_api::UpdateDocument>(request);
  if (!body) {
    co_return std::move(body.error());
  }
  const bool enabled = body->enabled;
  auto update = [db = state->db, id, enabled] {
    return set_access_control_rule_enabled(db, id, enabled);
  };
  auto switched = co_await run_blocking_step(*state->pool, std::move(update));
  if (auto refused = rule_step_refusal(switched)) {
    co_return std::move(*refused);
  }
  audit(*state, admin, "rule:" + std::to_string(id) + (enabled ? ":on" : ":off"),
        AuditOutcome::Success);
  co_return ok_answer();
}

asio::awaitable<AdminResponse> delete_access_rule(SharedAccessState state, AdminRequest request) {
  auto on_rule = rule_request(request);
  if (!on_rule) {
    co_return std::move(on_rule.error());
  }
  const auto& [admin, id] = *on_rule;
  auto remove = [db = state->db, id] { return delete_access_control_rule(db, id); };
  auto deleted = co_await run_blocking_step(*state->pool, std::move(remove));
  if (auto refused = rule_step_refusal(deleted)) {
    co_return std::move(*refused);
  }
  audit(*state, admin, (**deleted)->value, AuditOutcome::Success);
  co_return ok_answer();
}

} // namespace

AdminRouter access_control_router(AccessControlRouteState state) {
  return admin_routes_over(std::move(state), {
                                                 {"GET", kRules, list_access_rules},
                                                 {"POST", kRules, create_access_rule},
                                                 {"POST", kRule, set_access_rule_enabled},
                                                 {"DELETE", kRule, delete_access_rule},
                                             });
}

} // namespace kestrum
