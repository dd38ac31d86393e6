#include "runtime/session_small_replies.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/frames/session_text.hpp"
#include "protocol/users/whois_reply.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "settings/open_nap_settings_load.hpp"
#include "texts/message_replies.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using K = ProtocolTextKey;

[[nodiscard]] FrameList error_message_frames(std::string_view payload, std::size_t max_payload) {
  FrameList frames;
  if (auto frame = protocol::encode_error_message(payload, max_payload)) {
    frames.push_back(std::move(*frame));
  }
  return frames;
}

} // namespace

FrameList wrong_argument_count_frames(ProtocolLanguage language, std::size_t max_payload,
                                      bool quiet, const std::optional<NoticeTarget>& target,
                                      bool utf8) {
  return build_notice_frames(max_payload, quiet, target,
                             render_wrong_argument_count(language, utf8), utf8);
}

FrameList permission_denied_frames(ProtocolLanguage language, std::size_t max_payload, bool quiet,
                                   const std::optional<NoticeTarget>& target, bool utf8) {
  const std::optional<std::string> text = render_permission_denied(language, utf8);
  if (!text) {
    return {};
  }
  return build_notice_frames(max_payload, quiet, target, *text, utf8);
}

FrameList encode_error_frames(std::size_t max_payload, const std::optional<std::string>& text,
                              bool enabled) {
  if (!enabled || !text) {
    return {};
  }
  return error_message_frames(*text, max_payload);
}

PayloadWrap offline_user_wrap(ProtocolLanguage language) {
  return {std::string(lookup_protocol_text(K::PRIVATE_MESSAGE_OFFLINE_PREFIX, language).text()),
          std::string(lookup_protocol_text(K::PRIVATE_MESSAGE_OFFLINE_SUFFIX, language).text())};
}

FrameList offline_user_frames(const PayloadWrap& offline, std::size_t max_payload,
                              std::string_view name, bool utf8, bool quiet) {
  if (quiet) {
    return {};
  }
  const std::optional<std::string> payload =
      compose_bounded_payload(offline, name, utf8, max_payload);
  if (!payload) {
    return {};
  }
  return error_message_frames(*payload, max_payload);
}

std::optional<protocol::SharedBytes> whois_reply_fields(std::size_t max_payload,
                                                        const WhoisReplyFields& fields, bool utf8) {
  // Every text goes strictly into the code page; one that cannot is the whole reply.
  const auto strict = [utf8](std::string_view text) {
    return protocol::encode_session_text_strict(utf8, text);
  };
  std::string channel_text;
  for (const std::string& channel : fields.channels) {
    channel_text += channel;
    channel_text += ' ';
  }
  auto name = strict(fields.name);
  auto level = strict(fields.level_name + fields.level_suffix);
  auto channels = strict(channel_text);
  auto status = strict(fields.status);
  auto client = strict(fields.client);
  if (!name || !level || !channels || !status || !client) {
    return std::nullopt;
  }
  protocol::WhoisReply reply{.nick = *name,
                            .level = *level,
                            .online_seconds = fields.online_seconds,
                            .channels = *channels,
                            .status = *status,
                            .shared = fields.counters[0],
                            .downloads = fields.counters[1],
                            .uploads = fields.counters[2],
                            .link_speed = fields.link_speed,
                            .client = *client,
                            .extended = std::nullopt};
  // The extended texts, each strictly in the code page: addresses, connecting ports, data
  // ports, the mail text and the server.
  std::array<std::string, 5> extended_texts;
  if (fields.extended) {
    const std::string mail = "anon@" + fields.server_name;
    const std::array<std::string_view, 5> texts{fields.extra_texts[0], fields.extra_texts[1],
                                                fields.extra_texts[2], mail, fields.extra_texts[3]};
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto encoded = strict(texts[i]);
      if (!encoded) {
        return std::nullopt;
      }
      extended_texts[i] = std::move(*encoded);
    }
    reply.extended = protocol::WhoisExtendedFields{.first_total = fields.extra_counters[0],
                                                   .second_total = fields.extra_counters[1],
                                                   .addresses = extended_texts[0],
                                                   .connecting_ports = extended_texts[1],
                                                   .data_ports = extended_texts[2],
                                                   .email = extended_texts[3],
                                                   .server = extended_texts[4]};
  }
  auto frame = protocol::encode_whois_reply_frame(reply, max_payload);
  if (!frame) {
    return std::nullopt;
  }
  return std::move(*frame);
}

bool session_is_current(const SessionRegistry& registry, const CommandTarget& target,
                        std::string_view name, UserLevel level) {
  const auto* session = std::get_if<CommandTargetSession>(&target);
  if (session == nullptr) {
    return true;
  }
  const SessionSummary summary = registry.session_summary(session->handle);
  return summary.found() && summary.name == name && is_level_number(summary.level, level);
}

bool password_meets_minimum_length(std::uint8_t minimum, std::string_view password, bool utf8) {
  if (minimum == 0) {
    return true;
  }
  const std::optional<std::string> text = protocol::decode_session_text(utf8, password);
  if (!text) {
    return false;
  }
  std::size_t characters = 0;
  for (const char byte : *text) {
    // Each UTF-8 character has exactly one byte that is not a continuation byte.
    if ((static_cast<unsigned char>(byte) & 0xC0U) != 0x80U) {
      ++characters;
    }
  }
  return characters >= minimum;
}

std::uint64_t default_ban_timeout_seconds(const SessionRuntime& runtime) {
  if (!runtime.settings_database) {
    return kFallbackBanTimeoutSeconds;
  }
  auto loaded = load_or_initialize_open_nap_settings(*runtime.settings_database, runtime.own_name);
  if (!loaded) {
    DiagnosticLine("KESTRUM_BAN_DEFAULT_TIMEOUT_DEGRADED settings-unreadable").emit();
    return kFallbackBanTimeoutSeconds;
  }
  return loaded->runtime.default_ban_timeout_secs;
}

void post_text_message(const SessionRuntime& runtime, std::string text) {
  if (runtime.text_events) {
    runtime.text_events(std::move(text));
  }
}

} // namespace kestrum
