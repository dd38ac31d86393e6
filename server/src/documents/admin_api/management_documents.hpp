#pragma once

// The request documents of the user, ban, channel and link management routes
// (request_body.hpp reads them). Keys in this order; "skip" documents pass over unknown
// keys with any value, the others refuse them; "optional" reads absent and null as
// none; "default" takes the value shown when absent and refuses null; "optional,
// default none" may also be left off the end of the sequence form:
//   RegisteredChannelDocument       name, topic, private bool, minLevel (channel level
//                                   word), memberLimit u16 optional, anonymous,
//                                   moderated and topicChangeable bool default false
//   RegisteredChannelNameDocument   name
//   CreateRegisteredUserDocument    username, password (secret; "" accepted), level u8
//                                   (skip)
//   RegisteredUserLevelDocument     level u8 (skip)
//   OnlineUserActionDocument        action (OnlineUserAction word), names [text], level
//                                   u8 and reason text optional, default none
//   RegisteredUserActionDocument    action (RegisteredUserAction word), ids [UUID in any
//                                   of its four text forms; repeats kept], level u8
//                                   optional, reason optional
//   UnbanDocument                   username, ipAddress optional; reason default ""
//                                   (skip)
//   ChannelMotdDocument             motd (skip)
//   AddBanDocument                  username, ipAddress optional; durationSecs u64
//                                   optional; reason default ""
//   DisconnectLinkedServerDocument  hostname, port u16
// Checks of content (empty names, allowed levels, forbidden characters, durations)
// are the routes'. The password of an account creation is SecretText: never written,
// never printed. Pure; each type is plain data.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "documents/admin_api/admin_api_words.hpp"
#include "documents/admin_api/secret_text.hpp"
#include "json/json_document.hpp"

namespace kestrum::admin_api {

struct RegisteredChannelDocument {
  std::string name;
  std::string topic;
  bool is_private = false;
  ChannelLevelWord min_level = ChannelLevelWord::Leech;
  std::optional<std::uint16_t> member_limit;
  bool anonymous = false;
  bool moderated = false;
  bool topic_changeable = false;

  friend bool operator==(const RegisteredChannelDocument&,
                         const RegisteredChannelDocument&) = default;
  static const JsonDocumentType<RegisteredChannelDocument>& json_type();
};

struct RegisteredChannelNameDocument {
  std::string name;

  friend bool operator==(const RegisteredChannelNameDocument&,
                         const RegisteredChannelNameDocument&) = default;
  static const JsonDocumentType<RegisteredChannelNameDocument>& json_type();
};

struct CreateRegisteredUserDocument {
  std::string username;
  SecretText password;
  std::uint8_t level = 0;

  friend bool operator==(const CreateRegisteredUserDocument&,
                         const CreateRegisteredUserDocument&) = default;
  static const JsonDocumentType<CreateRegisteredUserDocument>& json_type();
  friend void PrintTo(const CreateRegisteredUserDocument& document, std::ostream* out);
};

struct RegisteredUserLevelDocument {
  std::uint8_t level = 0;

  friend bool operator==(const RegisteredUserLevelDocument&,
                         const RegisteredUserLevelDocument&) = default;
  static const JsonDocumentType<RegisteredUserLevelDocument>& json_type();
};

struct OnlineUserActionDocument {
  OnlineUserAction action = OnlineUserAction::Disconnect;
  std::vector<std::string> names;
  std::optional<std::uint8_t> level;
  std::optional<std::string> reason;

  friend bool operator==(const OnlineUserActionDocument&,
                         const OnlineUserActionDocument&) = default;
  static const JsonDocumentType<OnlineUserActionDocument>& json_type();
};

struct RegisteredUserActionDocument {
  RegisteredUserAction action = RegisteredUserAction::Delete;
  std::vector<Uuid> ids;
  std::optional<std::uint8_t> level;
  std::optional<std::string> reason;

  friend bool operator==(const RegisteredUserActionDocument&,
                         const RegisteredUserActionDocument&) = default;
  static const JsonDocumentType<RegisteredUserActionDocument>& json_type();
};

struct UnbanDocument {
  std::optional<std::string> username;
  std::optional<std::string> ip_address;
  std::string reason;

  friend bool operator==(const UnbanDocument&, const UnbanDocument&) = default;
  static const JsonDocumentType<UnbanDocument>& json_type();
};

struct ChannelMotdDocument {
  std::string motd;

  friend bool operator==(const ChannelMotdDocument&, const ChannelMotdDocument&) = default;
  static const JsonDocumentType<ChannelMotdDocument>& json_type();
};

struct AddBanDocument {
  std::optional<std::string> username;
  std::optional<std::string> ip_address;
  std::optional<std::uint64_t> duration_secs;
  std::string reason;

  friend bool operator==(const AddBanDocument&, const AddBanDocument&) = default;
  static const JsonDocumentType<AddBanDocument>& json_type();
};

struct DisconnectLinkedServerDocument {
  std::string hostname;
  std::uint16_t port = 0;

  friend bool operator==(const DisconnectLinkedServerDocument&,
                         const DisconnectLinkedServerDocument&) = default;
  static const JsonDocumentType<DisconnectLinkedServerDocument>& json_type();
};

} // namespace kestrum::admin_api
