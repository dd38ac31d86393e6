#include "login/refusals/ban_expiry_notice.hpp"

#include <functional>
#include <utility>

#include "accounts/login_auth.hpp"
#include "encoding/ascii_case.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/session_runtime.hpp"
#include "settings/operator_notice.hpp"
#include "texts/message_builders.hpp"

namespace kestrum {
bool ban_set_by_server(std::string_view admin) noexcept {
  constexpr std::string_view kServerAdminPrefix = "server:";
  return admin.size() >= kServerAdminPrefix.size() &&
         encoding::ascii_iequals(admin.substr(0, kServerAdminPrefix.size()), kServerAdminPrefix);
}

BanExpiryNotice ban_expiry_notice(ProtocolLanguage language, std::string_view server_name,
                                  const BanRecord& ban, std::int64_t now) {
  std::string target = ban.user_mask;
  target += '!';
  target += ban.address_mask;
  const std::uint64_t elapsed =
      ban.banned_at > now ? 0 : static_cast<std::uint64_t>(now - ban.banned_at);
  std::string text = render_ban_expired_notice(language, server_name, target, ban.reason, elapsed);
  NoticeFields fields(notice_kind_id(NoticeKind::BanExpire), 0, server_name, target);
  return {ban_set_by_server(ban.admin) ? protocol::kUserModeSban : protocol::kUserModeMban,
          std::move(text), std::move(fields)};
}

boost::asio::awaitable<void> expire_bans_at_login(const SessionRuntime& runtime, std::int64_t now) {
  if (!runtime.login_authority) {
    co_return;
  }
  const std::function<void(const BanRecord&)> announce = [&runtime, now](const BanRecord& ban) {
    BanExpiryNotice notice = ban_expiry_notice(runtime.language, runtime.server_name, ban, now);
    (void)operator_notice_privileged_target(runtime, notice.category, notice.text,
                                            std::move(notice.fields));
  };
  co_await runtime.login_authority->expire_bans_at_login(now, announce);
}

} // namespace kestrum
