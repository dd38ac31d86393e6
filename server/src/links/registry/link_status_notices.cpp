/*
 * Turns link events into the status byte of a peer host and into at most one operator notice, then
 * hands notices out and counts the deliveries. Topology events are looked up by kind in one table
 * that gives text key, notice kind and status; link events take their status from a second table
 * and their notice from a switch. Status and notice come from separate calls, so a kind can have
 * one without the other. Nothing is kept between calls: language, source label and recipients
 * arrive with the desk.
 */
#include "links/registry/link_status_notices.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "settings/operator_notice.hpp"
#include "texts/message_builders.hpp"
#include "texts/protocol_text.hpp"
#include "texts/protocol_text_keys.hpp"

namespace kestrum {
namespace {

using K = ProtocolTextKey;

// Reserved as a marker, so 255 cannot serve as a real status: notice_status_of turns it into
// nullopt.
constexpr std::uint8_t kStatusUnchanged = 255;

// Holds what depends on the kind alone. What comes from the event is chosen by case number in
// render_link_topology_notice, so moving a row means changing those numbers too.
struct TopologyRow {
  K key;
  NoticeKind kind;
  std::uint8_t status; // kStatusUnchanged: the map is left alone
};

// Indexed by the event kind; the order is fixed.
constexpr std::array<TopologyRow, 19> kTopologyRows{{
    {K::LINKREQ2, NoticeKind::LinkRelink, kStatusUnchanged},
    {K::LINKERRCONNECT, NoticeKind::LinkConnectFailed, 0},
    {K::LINKSRVLOGGED, NoticeKind::LinkOutbound, kStatusUnchanged},
    {K::LINKCONNECTED, NoticeKind::LinkLoggingIn, kStatusUnchanged},
    {K::LINKLOGINERR, NoticeKind::LinkRefused, 1},
    {K::SERVER_LINK_NO_LOGIN_REPLY, NoticeKind::LinkNoReply, 1},
    {K::LINKBADVERSION2, NoticeKind::LinkBadVersion, 1},
    {K::LINKMAXSERVERS2, NoticeKind::LinkMaxServers, 1},
    {K::LINKNOLIST2, NoticeKind::LinkNotListed, 1},
    {K::SERVER_LINK_DISABLED, NoticeKind::LinkDisabled, 1},
    {K::LINKINVHANDLE2, NoticeKind::LinkInvalidHandle, 1},
    {K::LINKINVCONSOLE, NoticeKind::LinkDuplicateConsole, 1},
    {K::LINKINVCONSOLE3, NoticeKind::LinkDuplicateConsole, 1},
    {K::LINKINVIP2, NoticeKind::LinkInvalidIp, 2},
    {K::LINKINVPASS2, NoticeKind::LinkInvalidPassword, 2},
    {K::LINKSRVLOGGED2, NoticeKind::LinkInbound, kStatusUnchanged},
    {K::LINKSRVLOGGED3, NoticeKind::LinkThrough, kStatusUnchanged},
    {K::INVLINKHANDLE, NoticeKind::LinkInvalidParent, 1},
    {K::LINKINVHANDLE4, NoticeKind::LinkDuplicateHandle, 1},
}};

// Indexed by the link event kind. Kinds 0 and 5 share one notice but set different statuses, 3 and
// 4.
constexpr std::array<std::uint8_t, 7> kEventStatus{3, kStatusUnchanged, 4, kStatusUnchanged, 5, 4, 3};

std::optional<LinkServerStatus> notice_status_of(std::uint8_t status) {
  return status == kStatusUnchanged ? std::nullopt : std::optional<LinkServerStatus>(status);
}

} // namespace

// A kind of 19 or more gives nullopt, just like a row that leaves the status alone, so callers
// cannot tell the two apart. Kind 13 gives 2, kind 2 gives nullopt.
std::optional<LinkServerStatus> link_topology_event_status(std::uint8_t kind) {
  return kind < kTopologyRows.size() ? notice_status_of(kTopologyRows[kind].status) : std::nullopt;
}

// Looks at the kind alone: kind 4 gives 5 whether or not the event names an actor, and kind 6
// gives 3 whatever its flag.
std::optional<LinkServerStatus> link_event_status(std::uint8_t kind) {
  return kind < kEventStatus.size() ? notice_status_of(kEventStatus[kind]) : std::nullopt;
}

std::optional<LinkNotice> render_link_topology_notice(const LinkTopologyEvent& event,
                                                      const LinkNoticeDesk& desk) {
  if (event.kind >= kTopologyRows.size()) {
    return std::nullopt;
  }
  const TopologyRow& row = kTopologyRows[event.kind];
  // Both numbers become named strings before the switch, so they outlive the args that are built
  // from them and are still there when the text is rendered.
  const std::string limit = std::to_string(event.limit);
  const std::string parent_id = std::to_string(event.parent_id);
  std::vector<TextArg> args{{"hostname", event.host}};
  std::vector<std::pair<std::uint8_t, std::string>> fields;
  // Args fill the placeholders of the text and fields carry the same values in structured form, so
  // a case normally adds to both.
  switch (event.kind) {
  case 1:
  case 4:
    args.push_back({"reason", event.reason});
    fields.emplace_back(notice_field_id(NoticeField::Reason), event.reason);
    break;
  case 6:
    args.push_back({"ip", event.address});
    args.push_back({"version", event.version});
    fields.emplace_back(notice_field_id(NoticeField::Ip), event.address);
    fields.emplace_back(notice_field_id(NoticeField::Version), event.version);
    break;
  case 7:
    args.push_back({"ip", event.address});
    args.push_back({"limit", limit});
    fields.emplace_back(notice_field_id(NoticeField::Ip), event.address);
    fields.emplace_back(notice_field_id(NoticeField::Limit), limit);
    break;
  case 8:
  case 9:
  case 10:
  case 12:
  case 13:
    args.push_back({"ip", event.address});
    fields.emplace_back(notice_field_id(NoticeField::Ip), event.address);
    break;
  // The console name goes into the text only; no structured field is added for it.
  case 11:
    args.push_back({"console", event.console});
    break;
  case 16:
    args.push_back({"parent_hostname", event.parent_host});
    fields.emplace_back(notice_field_id(NoticeField::Via), event.parent_host);
    break;
  case 17:
    args.push_back({"parent_handle", parent_id});
    fields.emplace_back(notice_field_id(NoticeField::Handle), parent_id);
    break;
  // The remaining kinds, such as 0, 5 and 14, need nothing beyond the host name.
  default:
    break;
  }
  LinkNotice notice{render_protocol_text(row.key, desk.language, args),
                    NoticeFields(notice_kind_id(row.kind), 0, desk.server_label, event.host)};
  notice.fields.fields = std::move(fields);
  return notice;
}

std::optional<LinkNotice> render_link_event_notice(std::string_view host, const LinkEvent& event,
                                                   const LinkNoticeDesk& desk) {
  switch (event.kind) {
  case 0:
  case 5:
    return LinkNotice{
        render_protocol_text(K::SERVER_DELINK_WALLOP, desk.language, {{"hostname", host}}),
        NoticeFields(notice_kind_id(NoticeKind::LinkLost), 0, desk.server_label, host)};
  // The actor stands in the text and also takes the place of the server label as the source of the
  // notice.
  case 2:
    return LinkNotice{render_protocol_text(K::SERVER_DELINK_REQUESTED, desk.language,
                                           {{"hostname", host}, {"actor", event.text}}),
                      NoticeFields(notice_kind_id(NoticeKind::ServerDelink), 0, event.text, host)};
  case 4: {
    // A disconnect that names its actor was told by the command that asked for it.
    if (!event.text.empty()) {
      return std::nullopt;
    }
    // With no actor given, the console stands in for it; without a console_name callback the name
    // stays empty.
    const std::string console = desk.notifier.console_name ? desk.notifier.console_name() : "";
    return LinkNotice{render_protocol_text(K::SERVER_DELINK_REQUESTED, desk.language,
                                           {{"hostname", host}, {"actor", console}}),
                      NoticeFields(notice_kind_id(NoticeKind::ServerDelink), 0, console, host)};
  }
  case 6: {
    // Without the flag no notice is made, though link_event_status still gives a status for this
    // kind.
    if (!event.flag) {
      return std::nullopt;
    }
    LinkNotice notice{render_protocol_text(K::SERVER_DELINK_HUB_WALLOP, desk.language,
                                           {{"hostname", host}, {"parent_hostname", event.text}}),
                      NoticeFields(notice_kind_id(NoticeKind::LinkLostVia), 0, desk.server_label, host)};
    notice.fields.fields.emplace_back(notice_field_id(NoticeField::Via), event.text);
    return notice;
  }
  default:
    return std::nullopt;
  }
}

LinkNotice render_link_answer_notice(std::string_view host, bool stalled, std::chrono::seconds silent,
                                     const LinkNoticeDesk& desk) {
  // Clamped before the cast to unsigned: a silence of -5 seconds becomes 0 instead of wrapping to
  // a huge number.
  const auto seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(silent.count(), 0));
  LinkNotice notice{render_server_answer_notice(desk.language, host, stalled, seconds),
                    NoticeFields(notice_kind_id(stalled ? NoticeKind::LinkStalled : NoticeKind::LinkAnswering),
                                 0, desk.server_label, host)};
  // The elapsed time is a structured field only while the server is stalled; the text builder gets
  // the seconds in both cases.
  if (stalled) {
    notice.fields.fields.emplace_back(notice_field_id(NoticeField::Elapsed), std::to_string(seconds));
  }
  return notice;
}

// Category 8 gives kUserModeServer; 23, the first number past the table, falls back to WALLOP.
std::uint64_t relayed_notice_mode(std::uint8_t category) noexcept {
  return category < kRelayedNoticeModes.size() ? kRelayedNoticeModes[category]
                                               : protocol::kUserModeWallop;
}

std::size_t deliver_operator_notice(const LinkNoticeDesk& desk, std::string_view text,
                                    std::uint64_t mode, std::optional<NoticeFields> fields) {
  // A desk without a recipients callback gets an empty list rather than an early return, so the
  // notice still goes through send_privileged_notice below.
  PrivilegedNoticeRecipients recipients =
      desk.recipients ? desk.recipients(mode)
                      : PrivilegedNoticeRecipients(std::vector<PrivilegedNoticeRecipient>{});
  std::size_t delivered = 0;
  if (recipients) {
    // Count what each operator's outbox accepted; the notice routine only says whether
    // all of them did.
    for (PrivilegedNoticeRecipient& recipient : *recipients) {
      // The wrapper refers to the local counter, so it must not be called after this function has
      // returned. The original callback is moved inside it and its result is passed on unchanged.
      recipient.deliver = [&delivered, inner = std::move(recipient.deliver)](
                              protocol::SharedBytes frame) {
        // An empty callback counts as a failed delivery instead of being called.
        const bool ok = inner && inner(std::move(frame));
        delivered += ok ? 1 : 0;
        return ok;
      };
    }
  }
  (void)send_privileged_notice(desk.notifier, mode == 0 ? std::nullopt : std::optional(mode),
                               std::move(recipients), text, "KESTRUM_SERVER_LINK_NOTICE_DEGRADED",
                               std::move(fields));
  // Read after the send, because the wrappers raise the counter while it runs; it stays 0 when no
  // recipient list could be had.
  return delivered;
}

} // namespace kestrum
