#pragma once

// OpenNap message type numbers.
//
// These are wire values: peers and clients depend on them, so a number never changes
// and is never reused. Codecs compare a frame's raw 16-bit type against these; a type
// that is not listed here is still a valid frame (the frame layer accepts any number).

#include <cstdint>

namespace kestrum::protocol {

enum class MessageType : std::uint16_t {
  LoginError = 0,
  Login = 2,
  PrivateMessage = 205,
  HotlistAdd = 207,
  HotlistInitialList = 208,
  UserSignon = 209,
  UserSignoff = 210,
  ResumeRequest = 215,
  ResumeEnd = 217,
  HotlistAck = 301,
  HotlistError = 302,
  HotlistRemove = 303,
  IgnoreList = 320,
  IgnoreAdd = 322,
  IgnoreRemove = 323,
  IgnoreClear = 326,
  ErrorMessage = 404,
  ChangePassword = 701,
  GlobalUserList = 831,
  LinkMessage8004 = 8004,
  Friends = 8115,
  Message8120 = 8120,
  Message8123 = 8123,
  SetServerPasswords = 8125,
  Message8126 = 8126,
  Message8127 = 8127,

  // Share family.
  Share = 100,
  Unshare = 102,
  UnshareAll = 110,
  Search = 200,
  SearchResult = 201,
  SearchEnd = 202,
  Browse = 211,
  BrowseEnd = 213,
  ShareBatch = 870,
  ShareGeneric = 10300,

  // Privileged data-port and link-speed requests.
  DataPortRequest = 613,
  LinkSpeedRequest = 625,
};

// The raw wire number of a type.
[[nodiscard]] constexpr std::uint16_t wire(MessageType type) noexcept {
  return static_cast<std::uint16_t>(type);
}

} // namespace kestrum::protocol
