#pragma once

// Notice frames: how a notice of a logged-in session becomes one protocol frame, and the
// structured fields that go with a notice into the operation log.
//
// Byte grammar of the three shapes (SP = 0x20; text is already in the receiver's code
// page, names are ASCII and written as they are in either code page):
//   205 (private message)  = service SP text      ; service: "OperServ" | "NickServ"
//                                                 ;          | "ChanServ" | "MsgServ"
//   403 (channel public)   = channel SP "Server" SP text
//   404 (server text)      = text
// A notice with a service target is a 205, with a channel target a 403 in that channel
// (the channel name written strictly in the receiver's code page), without a target a
// 404.
//
// Every encoder is pure and thread-safe and builds whole frames (header included, as
// encode_frame writes them) under the receiver's maximum payload: a payload over that
// limit gives no frame, never a shortened one. Failures are not reported; the caller
// sends nothing and logs what it must itself. Frames are returned as shared immutable
// bytes, ready to be queued to any number of sessions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/frames/shared_bytes.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

// The service pseudo-users a notice can come from; the value is the service index.
enum class ServicePseudoUser : std::uint8_t {
  OperServ = 0,
  NickServ = 1,
  ChanServ = 2,
  MsgServ = 3,
};

// "OperServ", "NickServ", "ChanServ", "MsgServ".
[[nodiscard]] std::string_view service_pseudo_user_name(ServicePseudoUser service) noexcept;
// The service a private message's target names: the target compared with the four names
// in ASCII case only; none for anything else (an empty target included). A message to a
// name it finds is a command to that service, never a message to a user.
[[nodiscard]] std::optional<ServicePseudoUser>
service_pseudo_user_named(std::string_view target) noexcept;
// The service of index 0..3; none beyond.
[[nodiscard]] std::optional<ServicePseudoUser>
service_pseudo_user_from_index(std::uint8_t index) noexcept;

// The sender a notice shows: a service pseudo-user (message 205) or "Server" in a channel
// (message 403). Functions take an optional target; no target means a plain 404.
struct ServiceNoticeTarget {
  ServicePseudoUser service = ServicePseudoUser::OperServ;
  friend bool operator==(const ServiceNoticeTarget&, const ServiceNoticeTarget&) = default;
};
struct ChannelNoticeTarget {
  std::string channel; // UTF-8 text
  friend bool operator==(const ChannelNoticeTarget&, const ChannelNoticeTarget&) = default;
};
using NoticeTarget = std::variant<ServiceNoticeTarget, ChannelNoticeTarget>;

// The structured description of a notice for the operation log. Owned by whoever builds
// it and moved on; kinds and field ids are small numbers of the operation log's
// vocabulary, carried through unchanged here.
struct NoticeFields {
  std::string actor;                                        // who caused the notice
  std::string target;                                       // whom the notice is about
  std::vector<std::pair<std::uint8_t, std::string>> fields; // (field id, value), in order
  std::uint8_t self_action = 0; // 1: name the notifier as actor when actor is target
  std::uint8_t kind = 0;

  // Copies both names; no fields yet.
  NoticeFields(std::uint8_t notice_kind, std::uint8_t self_action_flag, std::string_view actor_name,
               std::string_view target_name)
      : actor(actor_name), target(target_name), self_action(self_action_flag), kind(notice_kind) {}

  // `fields` with the actor replaced by a copy of `own_name` (and `self_action` cleared)
  // when `own_name` is not empty, `self_action` is 1 and actor and target are the same
  // name after Unicode lower-casing; otherwise unchanged.
  [[nodiscard]] static NoticeFields attribute_self_action(NoticeFields fields,
                                                          std::string_view own_name);

  friend bool operator==(const NoticeFields&, const NoticeFields&) = default;
};

// A 205 from the target's service, or a 403 from "Server" in the target's channel, whose
// text is `text` (bytes in the receiver's code page; `utf8` is that code page). None
// when the channel name cannot be written in that code page or the payload is too long.
[[nodiscard]] std::optional<protocol::SharedBytes> encode_sender_notice(std::size_t max_payload,
                                                                        const NoticeTarget& target,
                                                                        std::string_view text,
                                                                        bool utf8);

// The frames to queue for one notice: none when there is no target and the receiving
// terminal takes no plain server texts (`quiet`, its no-plain-notices flag); else the
// sender frame for a target, or a 404 without one. An encoding failure gives no frames.
[[nodiscard]] std::vector<protocol::SharedBytes>
build_notice_frames(std::size_t max_payload, bool quiet, const std::optional<NoticeTarget>& target,
                    std::string_view text, bool utf8);

// The frame of build_notice_frames without the quiet rule.
[[nodiscard]] std::optional<protocol::SharedBytes>
encode_notice_frame(std::size_t max_payload, const std::optional<NoticeTarget>& target,
                    std::string_view text, bool utf8);
// The same for a target held elsewhere (null: none).
[[nodiscard]] std::optional<protocol::SharedBytes>
encode_notice_frame(std::size_t max_payload, const NoticeTarget* target, std::string_view text,
                    bool utf8);

// One notice carrying `text` (UTF-8) written strictly in the code page: the sender frame
// of `target`, or a 404 when it is null; no frames when a character has no form in the
// code page or the payload is too long.
[[nodiscard]] std::vector<protocol::SharedBytes>
encode_routed_text_frames(std::size_t max_payload, const NoticeTarget* target,
                          std::string_view text, bool utf8);

// A 403 from "Server" in `channel` (UTF-8, written strictly in the code page).
[[nodiscard]] std::optional<protocol::SharedBytes>
encode_channel_server_notice(std::size_t max_payload, std::string_view channel,
                             std::string_view text, bool utf8);

// One 404 carrying `text` (UTF-8) written strictly in the code page; no frames when
// `enabled` is clear, when a character has no form in the code page, or when it is too
// long.
[[nodiscard]] std::vector<protocol::SharedBytes>
encode_error_text_frame(std::size_t max_payload, std::string_view text, bool utf8, bool enabled);

// How a command answers its requester: the receiver's limit and code page, its quiet
// flag and the sender its replies show.
struct NoticeReplyContext {
  std::size_t max_payload = 0;
  bool utf8 = false;
  bool quiet = false;
  std::optional<NoticeTarget> target{};
};

// The answer of the configuration-variable listing: per (name, value) pair, in order,
// the line "name = value" written strictly in the code page and framed as
// build_notice_frames does. A line the code page cannot hold, or that gives no frame,
// is left out; the others are still listed.
[[nodiscard]] std::vector<protocol::SharedBytes>
build_variable_list_frames(const NoticeReplyContext& reply,
                           std::span<const std::pair<std::string, std::string>> variables);

// The text of `key` as it reads now (an installed language file's first) written lossily
// in the code page ("?" for characters CP932 cannot hold) as one frame of `message_type` (0 for a login refusal, 404 for a
// server text). An installed text too long for one frame gives way to the built-in text
// of `language`, so a language file never silences a reply; none only when the built-in
// text does not fit either (a limit the session services refuse when they assemble).
[[nodiscard]] std::optional<protocol::SharedBytes>
encode_fixed_text_frame(std::uint16_t message_type, ProtocolTextKey key, ProtocolLanguage language,
                        std::size_t max_payload, bool utf8);

} // namespace kestrum
