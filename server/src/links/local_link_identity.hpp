#pragma once

// LocalLinkIdentity: how this server introduces itself to linked servers: its software
// text, the network build word, a link number, its server name and an extra text.
//
// `create` is the only way to build one, so every identity in circulation has passed
// its checks: the software text, the build word and the server name are not empty; the
// build word and the server name hold no space; the link number is not 0; and every
// text is a link token: well-formed UTF-8 without characters below U+0020 or from
// U+007F to U+009F (the rule of persistence/names/printable_text.hpp), without a double
// quote, and with a CP932 form, since peers of every dialect read these texts in CP932
// and a quote would end a quoted payload field. A refusal is a plain error value;
// nothing is written. A plain value, thread-compatible.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrum {

// The software text this server announces: the product word and its version.
inline constexpr std::string_view kLinkSoftwareText = "KESTRUM 1.3.20";
// The network build word this server announces.
inline constexpr std::string_view kLinkNetworkBuild = "19";

enum class LocalLinkIdentityError : std::uint8_t {
  EmptySoftware,      // "link software text is empty"
  EmptyBuild,         // "link network build is empty"
  EmptyServerName,    // "link server name is empty"
  SpaceInBuild,       // "link network build contains a space"
  SpaceInServerName,  // "link server name contains a space"
  ZeroLinkNumber,     // "link number is zero"
  UnprintableText,    // "link identity text contains a control character or invalid UTF-8"
  QuoteInText,        // "link identity text contains a double quote"
  NotCp932Text,       // "link identity text has no CP932 form"
};

[[nodiscard]] std::string_view error_text(LocalLinkIdentityError error) noexcept;
[[nodiscard]] std::string_view error_debug(LocalLinkIdentityError error) noexcept;

class LocalLinkIdentity {
public:
  [[nodiscard]] static std::expected<LocalLinkIdentity, LocalLinkIdentityError>
  create(std::string_view software, std::string_view build, std::uint16_t link_number,
         std::string_view server_name, std::string_view extra);

  [[nodiscard]] const std::string& software() const noexcept { return software_; }
  [[nodiscard]] const std::string& build() const noexcept { return build_; }
  [[nodiscard]] std::uint16_t link_number() const noexcept { return link_number_; }
  [[nodiscard]] const std::string& server_name() const noexcept { return server_name_; }
  [[nodiscard]] const std::string& extra() const noexcept { return extra_; }

  friend bool operator==(const LocalLinkIdentity&, const LocalLinkIdentity&) = default;

private:
  LocalLinkIdentity() = default;

  std::string software_;
  std::string build_;
  std::uint16_t link_number_ = 0;
  std::string server_name_;
  std::string extra_;
};

} // namespace kestrum
