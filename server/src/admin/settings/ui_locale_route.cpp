#include "admin/settings/ui_locale_route.hpp"

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "admin/settings/settings_revision.hpp"
#include "admin/ui_locale.hpp"
#include "admin/ui_locale_document.hpp"
#include "async/blocking_step.hpp"
#include "json/json_codec.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kUiLocaleUnavailable = "ui_locale_unavailable";
using SharedUiLocale = std::shared_ptr<const UiLocaleRouteState>;

AdminResponse ui_locale_answer(const StoredUiLocale& stored) {
  std::string body = fmt::format(R"({{"revision":{},"locale":)", stored.revision);
  append_json_string(body, stored.locale);
  body += '}';
  return revisioned_json_response(stored.revision, std::move(body));
}

asio::awaitable<AdminResponse> get_ui_locale(SharedUiLocale state, AdminRequest /*request*/) {
  auto load = [db = state->db, root = state->data_root]() -> std::optional<StoredUiLocale> {
    auto stored = load_management_ui_locale(db, root);
    if (!stored && stored.error() == UiLocaleReadError::NotStored &&
        ensure_management_ui_locale(db)) {
      stored = load_management_ui_locale(db, root);
    }
    return stored ? std::optional(std::move(*stored)) : std::nullopt;
  };
  const auto stored = co_await run_blocking_step(*state->pool, std::move(load));
  if (!stored || !*stored) {
    co_return AdminResponse::error(503, kUiLocaleUnavailable);
  }
  co_return ui_locale_answer(**stored);
}

asio::awaitable<AdminResponse> put_ui_locale(SharedUiLocale state, AdminRequest request) {
  auto front = admin_document<UiLocaleDocument>(request);
  if (!front) {
    co_return std::move(front.error());
  }
  const AuthenticatedAdmin& admin = front->admin;
  UiLocaleDocument& body = front->document;
  const std::optional<std::uint64_t> expected = read_if_match_header(request);
  if (!expected) {
    co_return if_match_required_response();
  }
  auto update = [db = state->db, root = state->data_root, expected = *expected,
                 locale = std::move(body.locale), actor = std::string(admin.actor())] {
    return update_management_ui_locale(db, root, expected, locale, actor);
  };
  const auto updated = co_await run_blocking_step(*state->pool, std::move(update));
  if (!updated) {
    co_return AdminResponse::error(503, kUiLocaleUnavailable);
  }
  if (!*updated) {
    switch (updated->error()) {
    case UiLocaleWriteError::InvalidLocale:
      co_return AdminResponse::error(400, "invalid_ui_locale");
    case UiLocaleWriteError::Conflict:
      co_return revision_conflict_response();
    case UiLocaleWriteError::Unavailable:
      break;
    }
    co_return AdminResponse::error(503, kUiLocaleUnavailable);
  }
  co_return ui_locale_answer(**updated);
}

} // namespace

AdminRouter ui_locale_router(UiLocaleRouteState state) {
  return admin_document_routes(std::move(state), "/api/v1/settings/ui-locale", get_ui_locale,
                               put_ui_locale);
}

} // namespace kestrum
