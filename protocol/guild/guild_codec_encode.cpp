// The encoding half of guild_codec.hpp: the field checks of each message in their fixed
// order (the first failing one is named), then the line in wire order.

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "encoding/ascii_case.hpp"
#include "encoding/utf8.hpp"
#include "protocol/guild/guild_codec.hpp"
#include "protocol/guild/guild_line_reader.hpp"
#include "protocol/guild/guild_names.hpp"

namespace kestrum::protocol {

namespace guild_encoding {
namespace {

using Line = std::expected<std::string, std::string_view>;

template <class... Fs> struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs> Overloaded(Fs...) -> Overloaded<Fs...>;

// The checks of one message, in order: the first that fails is kept.
class Checks {
public:
  Checks& need(bool condition, std::string_view word) {
    if (failed_.empty() && !condition) {
      failed_ = word;
    }
    return *this;
  }
  Checks& srv(std::string_view name) { return need(is_valid_guild_name(name), "srv"); }
  Checks& token(std::string_view text, std::string_view word) {
    return need(is_guild_token(text), word);
  }
  Checks& request_id(std::uint32_t id) { return need(id != 0, "request_id"); }
  // The line, unless a check failed.
  template <class Write> Line then(Write&& write) const {
    if (!failed_.empty()) {
      return std::unexpected(failed_);
    }
    return write();
  }

private:
  std::string_view failed_;
};

// No code point below U+0020 and none from U+007F to U+009F.
bool is_description(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const encoding::Utf8Step step = encoding::read_utf8_step(text, pos);
    if (step.valid && encoding::is_control_code_point(step.code_point)) {
      return false;
    }
    pos += step.valid ? step.length : 1;
  }
  return true;
}

std::string with_description(std::string line, std::string_view description) {
  if (!description.empty()) {
    line.push_back(' ');
    line.append(description);
  }
  return line;
}

// The entry's text read back must give the entry itself.
template <class Entry, class Read> bool round_trips(const Entry& entry, Read read) {
  const std::string text = entry_text(entry);
  guild_line::Cursor cursor(text);
  const auto back = read(cursor);
  return back && *back == entry;
}
bool browse_entry_ok(const GuildBrowseEntry& e) { return round_trips(e, guild_line::read_browse_entry); }
bool search_entry_ok(const GuildSearchEntry& e) { return round_trips(e, guild_line::read_search_entry); }
bool transfer_entry_ok(const GuildTransferEntry& e) {
  return round_trips(e, guild_line::read_transfer_entry);
}

Line file_line(std::string_view srv, std::string_view first, std::string_view second,
               std::string_view filename) {
  return Checks()
      .srv(srv)
      .token(first, "nick")
      .token(second, "nick")
      .need(guild_line::is_plain_quoted_text(filename), "filename")
      .then([&] { return fmt::format("{} {} {} \"{}\"", srv, first, second, filename); });
}

Line transfer_ack_line(std::string_view srv, std::string_view to, const GuildTransferEntry& entry) {
  return Checks().srv(srv).token(to, "nick").need(transfer_entry_ok(entry), "body").then([&] {
    return fmt::format("{} {} {}", srv, to, entry_text(entry));
  });
}

template <class Membership> Line membership_line(const Membership& m) {
  return Checks()
      .need(m.speed <= 10, "speed")
      .srv(m.srv)
      .token(m.ch, "ch")
      .token(m.nick, "nick")
      .then([&] { return fmt::format("{} {} {} {} {}", m.srv, m.ch, m.nick, m.sharing, m.speed); });
}

Line line_of(const GuildMessage& message) {
  return std::visit(
      Overloaded{
          [](const GuildHello& m) {
            return Checks()
                .need(m.min_version <= m.max_version, "version")
                .srv(m.srv)
                .need(guild_line::is_lower_hex(m.nonce, 32), "nonce")
                .need(guild_line::is_printable_word(m.capabilities), "capabilities")
                .need(guild_line::is_label_field(m.abbr), "abbr")
                .then([&] {
                  return fmt::format("GUILD {} {} {} {} {} {}", m.min_version, m.max_version, m.srv,
                                     m.nonce, m.capabilities, m.abbr);
                });
          },
          [](const GuildHelloReply& m) {
            return Checks()
                .srv(m.srv)
                .need(guild_line::is_lower_hex(m.nonce, 32), "nonce")
                .need(guild_line::is_printable_word(m.capabilities), "capabilities")
                .need(guild_line::is_label_field(m.abbr), "abbr")
                .then([&] {
                  return fmt::format("{} {} {} {} {}", m.version, m.srv, m.nonce, m.capabilities,
                                     m.abbr);
                });
          },
          [](const GuildProof& m) {
            return Checks().need(guild_line::is_lower_hex(m.proof, 64), "proof").then([&] {
              return m.proof;
            });
          },
          [](const GuildProofReply& m) {
            return Checks().need(guild_line::is_lower_hex(m.proof, 64), "proof").then([&] {
              return m.proof;
            });
          },
          [](const GuildPing& m) {
            return Checks().need(guild_line::is_cookie(m.cookie), "cookie").then([&] { return m.cookie; });
          },
          [](const GuildPong& m) {
            return Checks().need(guild_line::is_cookie(m.cookie), "cookie").then([&] { return m.cookie; });
          },
          [](const GuildClose& m) {
            return Checks().need(is_description(m.description), "description").then([&] {
              return with_description(fmt::format("{}", m.reason.code()), m.description);
            });
          },
          [](const GuildPeerError& m) {
            return Checks().need(is_description(m.description), "description").then([&] {
              return with_description(fmt::format("{} {}", m.target_type, m.code), m.description);
            });
          },
          [](const GuildClusterServers& m) {
            const bool names_ok = std::all_of(m.servers.begin(), m.servers.end(),
                                              [](const std::string& s) { return is_valid_guild_name(s); });
            return Checks().need(names_ok, "srv").srv(m.srv).then([&] {
              if (m.servers.empty()) {
                return m.srv + " -";
              }
              return fmt::format("{} {}", m.srv, fmt::join(m.servers, " "));
            });
          },
          [](const GuildUserAnnounce& m) {
            return Checks()
                .need(m.speed <= 10, "speed")
                .need(m.login_time >= 0, "login_time")
                .need(guild_line::is_plain_quoted_text(m.client), "client")
                .srv(m.srv)
                .token(m.nick, "nick")
                .then([&] {
                  return fmt::format("{} {} {} {} {} {} \"{}\" {}", m.srv, m.nick, m.login_time,
                                     guild_level_word(m.level), m.files, m.speed, m.client, m.flags);
                });
          },
          [](const GuildUserDeparture& m) {
            return Checks().srv(m.srv).token(m.nick, "nick").then([&] {
              return fmt::format("{} {}", m.srv, m.nick);
            });
          },
          [](const GuildUserSyncComplete& m) {
            return Checks().srv(m.srv).then([&] { return fmt::format("{} {}", m.srv, m.count); });
          },
          [](const GuildChannelJoin& m) { return membership_line(m); },
          [](const GuildChannelPart& m) { return membership_line(m); },
          [](const GuildChannelText& m) {
            return Checks().srv(m.srv).token(m.ch, "ch").token(m.nick, "nick").then([&] {
              return fmt::format("{} {} {} {}", m.srv, m.ch, m.nick, m.text);
            });
          },
          [](const GuildChannelEmote& m) {
            return Checks().srv(m.srv).token(m.ch, "ch").token(m.nick, "nick").then([&] {
              return fmt::format("{} {} {} \"{}\"", m.srv, m.ch, m.nick, m.text);
            });
          },
          [](const GuildChannelTopic& m) {
            return Checks().srv(m.srv).token(m.ch, "ch").then([&] {
              return fmt::format("{} {} {}", m.srv, m.ch, m.topic);
            });
          },
          [](const GuildPrivateMessage& m) {
            return Checks().srv(m.srv).token(m.from, "nick").token(m.to, "nick").then([&] {
              return fmt::format("{} {} {} {}", m.srv, m.from, m.to, m.text);
            });
          },
          [](const GuildPrivateMessageFailure& m) {
            return Checks().srv(m.srv).token(m.sender, "nick").token(m.recipient, "nick").then([&] {
              return fmt::format("{} {} {} {}", m.srv, m.sender, m.recipient, m.code);
            });
          },
          [](const GuildBrowseRequest& m) {
            return Checks()
                .srv(m.srv)
                .request_id(m.request_id)
                .token(m.nick, "nick")
                .need(m.max_count != 0, "max_count")
                .token(m.target, "nick")
                .then([&] {
                  return fmt::format("{} {} {} {} {}", m.srv, m.request_id, m.nick, m.max_count,
                                     m.target);
                });
          },
          [](const GuildBrowseResult& m) {
            return Checks()
                .need(browse_entry_ok(m.entry), "body")
                .srv(m.srv)
                .request_id(m.request_id)
                .then([&] { return fmt::format("{} {} {}", m.srv, m.request_id, entry_text(m.entry)); });
          },
          [](const GuildBrowseEnd& m) {
            return Checks().srv(m.srv).request_id(m.request_id).token(m.nick, "nick").then([&] {
              return fmt::format("{} {} {} {} {}", m.srv, m.request_id, m.code, m.nick, m.count);
            });
          },
          [](const GuildQueryCancel& m) {
            return Checks().srv(m.srv).request_id(m.request_id).then([&] {
              return fmt::format("{} {}", m.srv, m.request_id);
            });
          },
          [](const GuildSearchRequest& m) {
            return Checks()
                .need(!m.query.empty() && !encoding::has_ascii_control(m.query), "query")
                .srv(m.srv)
                .request_id(m.request_id)
                .token(m.nick, "nick")
                .need(m.max_count >= 1 && m.max_count <= 1000, "max_count")
                .then([&] {
                  return fmt::format("{} {} {} {} {}", m.srv, m.request_id, m.nick, m.max_count,
                                     m.query);
                });
          },
          [](const GuildSearchResult& m) {
            return Checks()
                .need(search_entry_ok(m.entry), "body")
                .srv(m.srv)
                .request_id(m.request_id)
                .then([&] { return fmt::format("{} {} {}", m.srv, m.request_id, entry_text(m.entry)); });
          },
          [](const GuildSearchEnd& m) {
            return Checks().srv(m.srv).request_id(m.request_id).then([&] {
              return fmt::format("{} {} {} {}", m.srv, m.request_id, m.code, m.count);
            });
          },
          [](const GuildDownloadRequest& m) { return file_line(m.srv, m.from, m.to, m.filename); },
          [](const GuildDownloadAck& m) { return transfer_ack_line(m.srv, m.to, m.entry); },
          [](const GuildFirewalledDownloadRequest& m) {
            return file_line(m.srv, m.to, m.from, m.filename);
          },
          [](const GuildUploadAccepted& m) { return file_line(m.srv, m.to, m.from, m.filename); },
          [](const GuildFirewalledDownloadAck& m) { return transfer_ack_line(m.srv, m.to, m.entry); },
          [](const GuildUploadFailed& m) {
            return Checks()
                .srv(m.srv)
                .token(m.to, "nick")
                .token(m.from, "nick")
                .need(guild_line::is_plain_quoted_text(m.filename), "filename")
                .then([&] {
                  return fmt::format("{} {} {} {} \"{}\"", m.srv, m.to, m.code, m.from, m.filename);
                });
          },
          [](const GuildRelayedMessage& m) {
            static constexpr std::uint16_t kRelayed[] = {
                wire(MessageType::ChannelInvite),      wire(MessageType::QueueLimit),
                wire(MessageType::DataPortError),      wire(MessageType::DirectBrowseRequest),
                wire(MessageType::DirectBrowseAccept), wire(MessageType::UserPing),
                wire(MessageType::UserPong)};
            const bool known = std::find(std::begin(kRelayed), std::end(kRelayed), m.type) != std::end(kRelayed);
            const bool endpoint = m.type == wire(MessageType::DirectBrowseRequest) ||
                                  m.type == wire(MessageType::DirectBrowseAccept) ||
                                  (m.ip == 0 && m.port == 0);
            return Checks()
                .need(known, "type")
                .need(is_valid_relayed_body(m.type, m.body), "body")
                .need(endpoint, "endpoint")
                .srv(m.srv)
                .token(m.nick, "nick")
                .then([&] {
                  return fmt::format("{} {} {} {} {} {}", m.srv, m.type, m.nick, m.ip, m.port, m.body);
                });
          },
          [](const GuildRelayFailure& m) {
            return Checks().srv(m.srv).token(m.sender, "nick").token(m.target, "nick").then([&] {
              return fmt::format("{} {} {} {} {}", m.srv, m.type, m.sender, m.target, m.code);
            });
          },
      },
      message);
}

} // namespace
} // namespace guild_encoding

bool is_valid_relayed_body(std::uint16_t type, std::string_view body) noexcept {
  if (encoding::has_ascii_control(body)) {
    return false;
  }
  guild_line::Cursor cursor(body);
  switch (type) {
  case wire(MessageType::ChannelInvite):
    return cursor.token() && cursor.token(true);
  case wire(MessageType::QueueLimit): {
    if (!cursor.token()) {
      return false;
    }
    // q:filename, then nothing or SP number: the quoted field reader wants the space.
    const std::string_view rest = cursor.rest();
    if (rest.size() < 2 || rest.front() != '"') {
      return false;
    }
    const std::size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) {
      return false;
    }
    const std::string_view after = rest.substr(close + 1);
    if (after.empty()) {
      return true;
    }
    return after.front() == ' ' && guild_line::canonical_number(after.substr(1), UINT64_MAX).has_value();
  }
  case wire(MessageType::DataPortError):
  case wire(MessageType::UserPing):
  case wire(MessageType::UserPong): {
    if (body.find(' ') == std::string_view::npos) {
      return cursor.token(true).has_value();
    }
    return cursor.token() && !cursor.rest().empty();
  }
  case wire(MessageType::DirectBrowseRequest):
  case wire(MessageType::DirectBrowseAccept):
    return cursor.token(true).has_value();
  default:
    return false;
  }
}

std::string error_text(const GuildEncodeError& error) {
  if (error.kind == GuildEncodeError::Kind::TooLong) {
    return fmt::format("guild payload of {} bytes is too long", error.length);
  }
  return fmt::format("invalid guild field {}", error.field);
}

std::expected<GuildPayload, GuildEncodeError> encode_guild_message(const GuildMessage& message,
                                                                   std::size_t max_payload) {
  guild_encoding::Line line = guild_encoding::line_of(message);
  if (!line) {
    return std::unexpected(GuildEncodeError{GuildEncodeError::Kind::InvalidField, line.error(), 0});
  }
  const std::size_t limit = std::min<std::size_t>(max_payload, 65535);
  if (line->size() > limit) {
    return std::unexpected(GuildEncodeError{GuildEncodeError::Kind::TooLong, {}, line->size()});
  }
  return GuildPayload{message_type(message), std::move(*line)};
}

} // namespace kestrum::protocol
