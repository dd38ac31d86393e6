#pragma once

// LinkSource: the identity of one server-link connection, as deliveries that arrive over
// a link carry it: the link slot (LegacyServerHandle) and the connection generation of
// that slot (LinkGeneration; a reconnect gets a new one). Two sources are equal only
// when both parts are. Log lines write them in their debug forms,
// "LegacyServerHandle(<n>)" and "LinkGeneration(<n>)". Plain values.

#include <cstdint>
#include <string>

namespace kestrum {

struct LegacyServerHandle {
  std::int32_t value = 0;

  friend bool operator==(const LegacyServerHandle&, const LegacyServerHandle&) = default;
  friend auto operator<=>(const LegacyServerHandle&, const LegacyServerHandle&) = default;
};

struct LinkGeneration {
  std::uint64_t value = 0;

  friend bool operator==(const LinkGeneration&, const LinkGeneration&) = default;
  friend auto operator<=>(const LinkGeneration&, const LinkGeneration&) = default;
};

struct LinkSource {
  LegacyServerHandle handle;
  LinkGeneration generation;

  friend bool operator==(const LinkSource&, const LinkSource&) = default;
};

[[nodiscard]] std::string debug_text(LegacyServerHandle handle);
[[nodiscard]] std::string debug_text(LinkGeneration generation);

} // namespace kestrum
