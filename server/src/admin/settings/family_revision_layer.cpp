#include "admin/settings/family_revision_layer.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "admin/settings/settings_revision.hpp"
#include "documents/admin_api/request_body.hpp"
#include "json/json_value.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kSettingsRoot = "/api/v1/admin/settings/";
constexpr std::array<std::string_view, 30> kFamilyRevisionPages{
    "channel",         "client-blocklist", "login",         "listener",
    "logging",         "private-message",  "ban",           "msgserv",
    "password-rules",  "user-id-blacklist", "transfer-request-limit", "search",
    "share-limits",    "extended-report",  "minimum-share", "update-check",
    "startup-browser", "upnp",             "protocol-language", "level-names",
    "announcement",    "consent",          "local2global",  "leech-history",
    "login-notice",    "motd",             "server-name",   "open-nap-tls",
    "vwb-backup",      "console",
};
// Writes the handler may refuse as stale while no other save has moved the stored
// revision: such a refusal is not another page winning, and trying again would not end.
constexpr int kAttempts = 5;

// The handlers read bodies up to their own limit, below what the layer buffers.
AdminRequest with_handler_limit(AdminRequest request) {
  if (request.body.size() > admin_api::kRequestBodyLimit) {
    request.body_limit_exceeded = true;
  }
  request.body_limit = admin_api::kRequestBodyLimit;
  return request;
}

// The stored revision of a look-up's document: its top-level "revision" when that is a
// non-negative integer.
std::optional<std::uint64_t> stored_revision_of(const JsonValue& document) {
  const JsonValue::Object* members = document.if_object();
  if (members == nullptr) {
    return std::nullopt;
  }
  const auto found = members->find("revision");
  if (found == members->end() || found->second.if_unsigned() == nullptr) {
    return std::nullopt;
  }
  return *found->second.if_unsigned();
}

// The answer with the content revision in place of the stored one.
AdminResponse rewrite_family_response(AdminResponse answer) {
  if (answer.stream || answer.hands_over() || !answer.static_body.empty()) {
    return answer;
  }
  if (answer.status != 200) {
    return answer;
  }
  auto document = JsonValue::from_json_text(answer.body);
  if (!document || !stored_revision_of(*document)) {
    return answer;
  }
  (*document->if_object())["revision"] = JsonValue(family_content_revision(*document));
  answer.body = document->to_json_text();
  return answer;
}

asio::awaitable<AdminResponse> write_with_family_revision(AdminRequest request, AdminHandler next,
                                                          std::uint64_t client_revision) {
  if (request.body_limit_exceeded || request.body.size() > kFamilyRevisionBodyLimit) {
    co_return AdminResponse::empty(413);
  }
  // The stored revision the last write was made under: a look-up that finds it moved
  // on saw another save win, which costs no attempt. So a save that only lost to saves of
  // other pages is tried until it is made, or until its own page has changed (the 412
  // of the content check below), however many pages are saved at the same moment.
  std::optional<std::uint64_t> written_under;
  for (int attempt = 0; attempt < kAttempts;) {
    AdminRequest lookup = request;
    lookup.method = "GET";
    lookup.headers.erase("if-match");
    lookup.headers.erase("content-length");
    lookup.headers.erase("content-type");
    lookup.body.clear();
    lookup.body_limit_exceeded = false;
    AdminResponse page = co_await next(std::move(lookup));
    if (page.status != 200) {
      co_return page;
    }
    auto document = JsonValue::from_json_text(page.body);
    const std::optional<std::uint64_t> stored =
        document ? stored_revision_of(*document) : std::nullopt;
    if (!stored) {
      co_return AdminResponse::empty(500);
    }
    if (family_content_revision(*document) != client_revision) {
      co_return revision_conflict_response();
    }
    if (!written_under || *stored == *written_under) {
      ++attempt;
    }
    written_under = *stored;
    AdminRequest write = with_handler_limit(request);
    write.headers.set("if-match", "\"" + std::to_string(*stored) + "\"");
    write.headers.erase("content-length");
    AdminResponse written = co_await next(std::move(write));
    if (written.status == 412) {
      continue; // another page moved the stored revision between look-up and write
    }
    if (written.status >= 200 && written.status < 300) {
      co_return rewrite_family_response(std::move(written));
    }
    co_return written;
  }
  co_return revision_conflict_response();
}

asio::awaitable<AdminResponse> family_revision_layer(AdminRequest request, AdminHandler next) {
  if (!is_family_revision_path(request.path)) {
    co_return co_await next(std::move(request));
  }
  if (request.method == "GET") {
    AdminRequest inner = with_handler_limit(std::move(request));
    AdminResponse answer = co_await next(std::move(inner));
    co_return rewrite_family_response(std::move(answer));
  }
  if (request.method == "PUT") {
    if (const std::optional<std::uint64_t> revision = read_if_match_header(request)) {
      co_return co_await write_with_family_revision(std::move(request), std::move(next), *revision);
    }
  }
  AdminRequest inner = with_handler_limit(std::move(request));
  co_return co_await next(std::move(inner));
}

} // namespace

bool is_family_revision_path(std::string_view path) noexcept {
  if (!path.starts_with(kSettingsRoot)) {
    return false;
  }
  path.remove_prefix(kSettingsRoot.size());
  return std::find(kFamilyRevisionPages.begin(), kFamilyRevisionPages.end(), path) !=
         kFamilyRevisionPages.end();
}

void install_family_revision_layer(AdminRouter& router) {
  for (const std::string_view page : kFamilyRevisionPages) {
    router.set_body_limit(std::string(kSettingsRoot) + std::string(page), kFamilyRevisionBodyLimit);
  }
  router.layer([](AdminRequest request, const AdminHandler& next) {
    return family_revision_layer(std::move(request), next);
  });
}

} // namespace kestrum
