#pragma once

// The documents of the web console routes.
//
// Requests, every key a required text, unknown keys skipped (with any value):
//   MembershipBody      channel (the join and part bodies, and the member list's query
//                       string: read_query_string, where a second `channel` is refused
//                       and other parameters are skipped)
//   SpeakBody           channel, text
//   PrivateMessageBody  target, text
//   TargetBody          target (whois and browse)
//
// Answers, compact, keys in the order below:
//   ConsoleChannelsDocument  channels [text]
//   ConsoleMembersDocument   channel, members [ConsoleMemberRow {username, sharedFiles
//                            u64, linkSpeed u8}]
//   WhoisDocument            online, name, level always; every other key only when the
//                            reply gave a usable value (none: left out): onlineSeconds,
//                            channels, status, shared, downloads, uploads, speed u8,
//                            software, totalDownloads, totalUploads, ip, connectingPort,
//                            dataPort, server, lastSeen; terminals [WhoisTerminalRow {ip
//                            (left out when none), connectingPort u16, dataPort u16,
//                            software, loginAt u64}] left out when empty (the route
//                            fills it only for a user on two or more terminals)
//   BrowseDocument           complete, files [BrowseFileRow {bitrate, filename,
//                            frequency, seconds, size}], message or null; built by the
//                            route as generic objects, so keys are declared and written
//                            in byte order
// The order of channels, members and files is the order the route gives. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "documents/admin_api/query_string.hpp"
#include "json/json_document.hpp"

namespace kestrum::admin_api {

struct MembershipBody {
  std::string channel;

  friend bool operator==(const MembershipBody&, const MembershipBody&) = default;
  static const JsonDocumentType<MembershipBody>& json_type();
  static const QueryDocumentType<MembershipBody>& query_type();
};

struct SpeakBody {
  std::string channel;
  std::string text;

  friend bool operator==(const SpeakBody&, const SpeakBody&) = default;
  static const JsonDocumentType<SpeakBody>& json_type();
};

struct PrivateMessageBody {
  std::string target;
  std::string text;

  friend bool operator==(const PrivateMessageBody&, const PrivateMessageBody&) = default;
  static const JsonDocumentType<PrivateMessageBody>& json_type();
};

struct TargetBody {
  std::string target;

  friend bool operator==(const TargetBody&, const TargetBody&) = default;
  static const JsonDocumentType<TargetBody>& json_type();
};

struct ConsoleChannelsDocument {
  std::vector<std::string> channels;

  friend bool operator==(const ConsoleChannelsDocument&, const ConsoleChannelsDocument&) = default;
  static const JsonDocumentType<ConsoleChannelsDocument>& json_type();
};

struct ConsoleMemberRow {
  std::string username;
  std::uint64_t shared_files = 0;
  std::uint8_t link_speed = 0;

  friend bool operator==(const ConsoleMemberRow&, const ConsoleMemberRow&) = default;
  static const JsonDocumentType<ConsoleMemberRow>& json_type();
};

struct ConsoleMembersDocument {
  std::string channel;
  std::vector<ConsoleMemberRow> members;

  friend bool operator==(const ConsoleMembersDocument&, const ConsoleMembersDocument&) = default;
  static const JsonDocumentType<ConsoleMembersDocument>& json_type();
};

struct WhoisTerminalRow {
  std::optional<std::string> ip;
  std::uint16_t connecting_port = 0;
  std::uint16_t data_port = 0;
  std::string software;
  std::uint64_t login_at = 0;

  friend bool operator==(const WhoisTerminalRow&, const WhoisTerminalRow&) = default;
  static const JsonDocumentType<WhoisTerminalRow>& json_type();
};

struct WhoisDocument {
  bool online = false;
  std::string name;
  std::string level;
  std::optional<std::uint64_t> online_seconds;
  std::optional<std::string> channels;
  std::optional<std::string> status;
  std::optional<std::uint64_t> shared;
  std::optional<std::uint64_t> downloads;
  std::optional<std::uint64_t> uploads;
  std::optional<std::uint8_t> speed;
  std::optional<std::string> software;
  std::optional<std::uint64_t> total_downloads;
  std::optional<std::uint64_t> total_uploads;
  std::optional<std::string> ip;
  std::optional<std::string> connecting_port;
  std::optional<std::string> data_port;
  std::optional<std::string> server;
  std::optional<std::uint64_t> last_seen;
  std::vector<WhoisTerminalRow> terminals;

  friend bool operator==(const WhoisDocument&, const WhoisDocument&) = default;
  static const JsonDocumentType<WhoisDocument>& json_type();
};

struct BrowseFileRow {
  std::uint64_t bitrate = 0;
  std::string filename;
  std::uint64_t frequency = 0;
  std::uint64_t seconds = 0;
  std::uint64_t size = 0;

  friend bool operator==(const BrowseFileRow&, const BrowseFileRow&) = default;
  static const JsonDocumentType<BrowseFileRow>& json_type();
};

struct BrowseDocument {
  bool complete = false;
  std::vector<BrowseFileRow> files;
  std::optional<std::string> message;

  friend bool operator==(const BrowseDocument&, const BrowseDocument&) = default;
  static const JsonDocumentType<BrowseDocument>& json_type();
};

} // namespace kestrum::admin_api
