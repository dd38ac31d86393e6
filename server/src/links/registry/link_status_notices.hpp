#pragma once

// Link status notices: what operators (local users of level Moderator and above) are
// told about the server's links, in the classic style ("Trying to link this server to
// hub.", "Server leaf linked thru hub."), and the status byte kept per peer host.
//
// Two kinds of events produce them: link topology events, which the link connection
// code and the receive side publish, and link events, which the link runtime hands to
// its event sinks. Each sets the host's status (under its ASCII-lower-cased name) as
// the tables in the .cpp say and issues at most one notice of category 0x800: the text
// in the desk's language, the structured fields, then the operators who did not switch
// the category off. Linked servers also pass their own operator notices on (message
// 8015); those go to the operators of the notice's category.
//
// Notices are best effort: a text that cannot be encoded for an operator, or a full
// outbox, skips that operator. Nothing waits: deliveries go to the operators' bounded
// outboxes.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/users/user_mode.hpp"
#include "texts/notice_frames.hpp"
#include "texts/privileged_notice.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

// The operator notice category of link notices.
inline constexpr std::uint64_t kLinkNoticeMode = protocol::kUserModeServer;

using LinkServerStatus = std::uint8_t;

// A link topology event (kinds 0 to 18, fixed). `reason`, `address`, `version`,
// `console`, `parent_host`, `limit` and `parent_id` are read by the kinds that use them.
struct LinkTopologyEvent {
  std::uint8_t kind = 0;
  std::string host{};
  std::string reason{};
  std::string address{};
  std::string version{};
  std::string console{};
  std::string parent_host{};
  std::uint32_t limit = 0;
  std::int32_t parent_id = 0;
};

// A link event of the event sinks (kinds 0 to 6, fixed): kinds 2 and 4 carry the actor
// in `text`, kind 6 a host text and a flag.
struct LinkEvent {
  std::uint8_t kind = 0;
  std::string text{};
  bool flag = false;
};

// One notice ready to send.
struct LinkNotice {
  std::string text;
  NoticeFields fields;
};

// What a notice needs of the rest of the server. `recipients(mode)` gives the live
// operators whose notice modes have no bit of `mode` set (0: every operator). Without
// `recipients` a notice reaches nobody (and is still recorded).
struct LinkNoticeDesk {
  ProtocolLanguage language = ProtocolLanguage::English;
  std::string server_label; // the source of server notices
  PrivilegedNotifier notifier;
  std::function<PrivilegedNoticeRecipients(std::uint64_t mode)> recipients;
};

// The status a topology event sets, and its notice; none for a kind out of range.
[[nodiscard]] std::optional<LinkServerStatus> link_topology_event_status(std::uint8_t kind);
[[nodiscard]] std::optional<LinkNotice> render_link_topology_notice(const LinkTopologyEvent& event,
                                                                    const LinkNoticeDesk& desk);
// The same for a link event about `host`; kinds 1 and 3 (and 4 with an actor, 6 without
// its flag) set their status without a notice.
[[nodiscard]] std::optional<LinkServerStatus> link_event_status(std::uint8_t kind);
[[nodiscard]] std::optional<LinkNotice> render_link_event_notice(std::string_view host,
                                                                 const LinkEvent& event,
                                                                 const LinkNoticeDesk& desk);

// The notice that the linked server `host` answers nothing (`stalled`, SERVER_NOT_ANSWERING
// with the seconds it has been `silent`, NoticeKind::LinkStalled) or answers again
// (SERVER_ANSWERING_AGAIN, NoticeKind::LinkAnswering).
[[nodiscard]] LinkNotice render_link_answer_notice(std::string_view host, bool stalled,
                                                   std::chrono::seconds silent, const LinkNoticeDesk& desk);

// The notice mode of each category of operator notices relayed between linked servers,
// by category number: 0 WALLOP, 1 to 4 every operator (no mode), then one mode each.
inline constexpr std::array<std::uint64_t, 23> kRelayedNoticeModes{
    protocol::kUserModeWallop,
    0,
    0,
    0,
    0,
    protocol::kUserModeChange,
    protocol::kUserModeKill,
    protocol::kUserModeLevel,
    protocol::kUserModeServer,
    protocol::kUserModeMuzzle,
    protocol::kUserModePort,
    protocol::kUserModeCloak,
    protocol::kUserModeFlood,
    protocol::kUserModeWhois,
    protocol::kUserModeMfriend,
    protocol::kUserModeSfriend,
    protocol::kUserModeAnnounce,
    protocol::kUserModeChannel,
    protocol::kUserModeRegister,
    protocol::kUserModeVar,
    protocol::kUserModePing,
    protocol::kUserModeMotd,
    protocol::kUserModeLeech,
};

// The notice mode of a relayed category (1 to 4: every operator; beyond the table, WALLOP).
[[nodiscard]] std::uint64_t relayed_notice_mode(std::uint8_t category) noexcept;

// The category a notice of `mode` is relayed to the linked servers under: the first whose
// mode it is (0, WALLOP, for a mode no category has).
[[nodiscard]] constexpr std::uint8_t relayed_notice_category(std::uint64_t mode) noexcept {
  for (std::size_t category = 0; category < kRelayedNoticeModes.size(); ++category) {
    if (kRelayedNoticeModes[category] == mode) {
      return static_cast<std::uint8_t>(category);
    }
  }
  return 0;
}

// Sends `text` to the operators of `mode` and records it; the number delivered.
std::size_t deliver_operator_notice(const LinkNoticeDesk& desk, std::string_view text,
                                    std::uint64_t mode, std::optional<NoticeFields> fields);

} // namespace kestrum
