#include "admin/settings/log_output_settings_route.hpp"

#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "admin/settings/settings_revision.hpp"
#include "async/blocking_step.hpp"
#include "core/unix_time.hpp"
#include "documents/admin_api/account_documents.hpp"
#include "json/json_text_writer.hpp"
#include "observability/diagnostic_log.hpp"
#include "observability/log_settings.hpp"
#include "observability/log_stream_filter.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kUnavailable = "log_output_unavailable";
constexpr std::string_view kUpdater = "admin-api";
using SharedLogOutput = std::shared_ptr<const LogOutputSettingsRouteState>;

std::uint64_t now_of(const LogOutputSettingsRouteState& state) {
  return state.clock ? state.clock() : unix_seconds_now();
}

void append_names(std::string& out, const auto& names) {
  out += '[';
  bool first = true;
  for (const auto& name : names) {
    if (!first) {
      out += ',';
    }
    first = false;
    append_json_string(out, name);
  }
  out += ']';
}

std::string_view word_of(bool value) { return value ? "true" : "false"; }

asio::awaitable<AdminResponse> get_log_output(SharedLogOutput state, AdminRequest /*request*/) {
  auto load = [db = state->db] { return load_log_output_settings(db); };
  const auto loaded = co_await run_blocking_step(*state->pool, std::move(load));
  if (!loaded || !*loaded) {
    co_return AdminResponse::error(503, kUnavailable);
  }
  co_return log_output_settings_response(**loaded, now_of(*state));
}

asio::awaitable<AdminResponse> put_log_output(SharedLogOutput state, AdminRequest request) {
  auto body = request_document<LogOutputSettingsChange>(request);
  if (!body) {
    co_return std::move(body.error());
  }
  const std::optional<std::uint64_t> expected = read_if_match_header(request);
  if (!expected) {
    co_return if_match_required_response();
  }
  auto modes = parse_notice_modes(body->hidden_notice_modes);
  if (!modes) {
    co_return AdminResponse::error(400, "unknown_notice_mode");
  }
  LogOutputSettings wanted;
  for_each_member_pair(kLogCategorySwitchesAlike, [&](auto settings_field, auto document_field) {
    wanted.*settings_field = (*body).*document_field;
  });
  wanted.hidden_notice_modes = std::move(*modes);
  if (!body->diagnostic_log_span) {
    auto load = [db = state->db] { return load_log_output_settings(db); };
    const auto current = co_await run_blocking_step(*state->pool, std::move(load));
    if (!current || !*current) {
      co_return AdminResponse::error(503, kUnavailable);
    }
    wanted.diagnostic_log_expires_at = (*current)->diagnostic_log_expires_at;
    wanted.diagnostic_log_span = (*current)->diagnostic_log_span;
  } else if (*body->diagnostic_log_span != "off") {
    const std::optional<DiagnosticLogSpan> span = diagnostic_log_span_of(*body->diagnostic_log_span);
    if (!span) {
      co_return AdminResponse::error(400, "unknown_diagnostic_log_span");
    }
    const std::uint64_t now = now_of(*state);
    const std::uint64_t length = diagnostic_log_span_seconds(*span);
    wanted.diagnostic_log_span = span;
    wanted.diagnostic_log_expires_at =
        now > std::numeric_limits<std::uint64_t>::max() - length
            ? std::numeric_limits<std::uint64_t>::max()
            : now + length;
  }
  auto save = [db = state->db, expected = *expected, wanted] {
    return save_log_output_settings(db, expected, wanted, kUpdater);
  };
  const auto saved = co_await run_blocking_step(*state->pool, std::move(save));
  if (!saved) {
    co_return AdminResponse::error(503, kUnavailable);
  }
  if (!*saved) {
    if (saved->error().kind == LogOutputSettingsError::Kind::RevisionConflict) {
      co_return revision_conflict_response();
    }
    co_return AdminResponse::error(503, kUnavailable);
  }
  set_diagnostic_capture_deadline((*saved)->diagnostic_log_expires_at.value_or(0));
  co_return log_output_settings_response(**saved, now_of(*state));
}

} // namespace

AdminResponse log_output_settings_response(const LogOutputSettings& settings,
                                           std::uint64_t now_unix) {
  std::string body = fmt::format(
      R"({{"revision":{},"loginLogout":{},"searchRequests":{},"browse":{},"fileTransfers":{},)"
      R"("hiddenNoticeModes":)",
      settings.revision, word_of(settings.login_logout), word_of(settings.search_requests),
      word_of(settings.browse), word_of(settings.file_transfers));
  append_names(body, settings.hidden_notice_modes);
  body += R"(,"availableNoticeModes":)";
  append_names(body, kAdminNoticeModes);
  body += R"(,"diagnosticLogExpiresAt":)";
  body += settings.diagnostic_log_expires_at ? std::to_string(*settings.diagnostic_log_expires_at)
                                             : "null";
  body += R"(,"diagnosticLogActiveSpan":)";
  const bool active = settings.diagnostic_log_expires_at &&
                      now_unix < *settings.diagnostic_log_expires_at;
  if (active && settings.diagnostic_log_span) {
    append_json_string(body, diagnostic_log_span_word(*settings.diagnostic_log_span));
  } else {
    body += "null";
  }
  body += R"(,"availableDiagnosticLogSpans":["1h","6h","24h"]})";
  return revisioned_json_response(settings.revision, std::move(body));
}

AdminRouter log_output_settings_routes(LogOutputSettingsRouteState state) {
  return admin_document_routes(std::move(state), "/api/v1/settings/log-output", get_log_output,
                               put_log_output);
}

} // namespace kestrum
