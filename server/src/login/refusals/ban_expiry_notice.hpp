#pragma once

// The operator notice of a ban that expired and was removed at a login (the login
// authority's expire_bans_at_login removes them): who set it decides the category (a ban
// the server set itself, its admin text starting with "server:" in any case, goes to the
// SBAN subscribers, every other ban to the MBAN subscribers), and the text says how long
// the ban lasted.
//
// Pure apart from expire_bans_at_login, which runs the removal and sends the notices.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "persistence/access/ban_rows.hpp"
#include "texts/notice_frames.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

struct SessionRuntime;

// Whether the server set the ban itself: its admin text starts with "server:" in any case.
[[nodiscard]] bool ban_set_by_server(std::string_view admin) noexcept;

struct BanExpiryNotice {
  std::uint64_t category = 0; // a user-mode bit: SBAN 0x40 or MBAN 0x10
  std::string text;           // BAN_EXPIRED_WALLOP
  NoticeFields fields;        // BanExpire, self-action 0, actor the server, target the masks
};

// The notice of `ban` removed at `now` (Unix seconds) by the server `server_name`. The
// target is "<user mask>!<address mask>"; the elapsed time is now minus banned-at, 0
// when banned-at lies after now.
[[nodiscard]] BanExpiryNotice ban_expiry_notice(ProtocolLanguage language,
                                                std::string_view server_name, const BanRecord& ban,
                                                std::int64_t now);

// The first step of a login on `runtime`: removes the expired bans through its login
// authority and tells the operators of each, in removal order, in the runtime's
// language. Nothing happens without a login authority. Never fails the login. `runtime`
// must outlive the awaited step.
[[nodiscard]] boost::asio::awaitable<void> expire_bans_at_login(const SessionRuntime& runtime,
                                                                std::int64_t now);

} // namespace kestrum
