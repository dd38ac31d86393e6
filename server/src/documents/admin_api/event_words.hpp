#pragma once

// Word vocabularies that the administration documents of other subsystems carry, written
// as JSON strings (the words listed in the order of their enumerators):
//   OperationCategory  the `category` of an operation event record
//   NoticeSourceKind   the `sourceKind` of an operator-notice record: raised by the server
//                      itself, or caused by the user or administrator named beside it
//   LinkDirection      the `direction` of a guild peer's live status: this server dialled
//                      the peer, or the peer connected here

#include <array>
#include <cstdint>
#include <string_view>

#include "json/json_words.hpp"

namespace kestrum::admin_api {

enum class OperationCategory : std::uint8_t {
  Login,
  Logout,
  Search,
  Browse,
  Transfer,
  Link,
  Local2Global, // a LAN user's address replaced by the external one at login
  Guild,
  Admin,
  System,
  Audit,
};

enum class NoticeSourceKind : std::uint8_t { Server, Actor };

enum class LinkDirection : std::uint8_t { Outbound, Inbound };

} // namespace kestrum::admin_api

namespace kestrum {

template <>
struct JsonWords<admin_api::OperationCategory> {
  static constexpr std::array<std::string_view, 11> words{
      "login",        "logout", "search", "browse", "transfer", "link",
      "local2global", "guild",  "admin",  "system", "audit"};
};
template <>
struct JsonWords<admin_api::NoticeSourceKind> {
  static constexpr std::array<std::string_view, 2> words{"server", "actor"};
};
template <>
struct JsonWords<admin_api::LinkDirection> {
  static constexpr std::array<std::string_view, 2> words{"outbound", "inbound"};
};

} // namespace kestrum
