#include "links/local_link_identity.hpp"

#include "encoding/cp932.hpp"
#include "encoding/utf8.hpp"

namespace kestrum {

std::string_view error_text(LocalLinkIdentityError error) noexcept {
  switch (error) {
  case LocalLinkIdentityError::EmptySoftware:
    return "link software text is empty";
  case LocalLinkIdentityError::EmptyBuild:
    return "link network build is empty";
  case LocalLinkIdentityError::EmptyServerName:
    return "link server name is empty";
  case LocalLinkIdentityError::SpaceInBuild:
    return "link network build contains a space";
  case LocalLinkIdentityError::SpaceInServerName:
    return "link server name contains a space";
  case LocalLinkIdentityError::ZeroLinkNumber:
    return "link number is zero";
  case LocalLinkIdentityError::UnprintableText:
    return "link identity text contains a control character or invalid UTF-8";
  case LocalLinkIdentityError::QuoteInText:
    return "link identity text contains a double quote";
  case LocalLinkIdentityError::NotCp932Text:
    return "link identity text has no CP932 form";
  }
  return "link identity is invalid";
}

std::string_view error_debug(LocalLinkIdentityError error) noexcept {
  switch (error) {
  case LocalLinkIdentityError::EmptySoftware:
    return "EmptySoftware";
  case LocalLinkIdentityError::EmptyBuild:
    return "EmptyBuild";
  case LocalLinkIdentityError::EmptyServerName:
    return "EmptyServerName";
  case LocalLinkIdentityError::SpaceInBuild:
    return "SpaceInBuild";
  case LocalLinkIdentityError::SpaceInServerName:
    return "SpaceInServerName";
  case LocalLinkIdentityError::ZeroLinkNumber:
    return "ZeroLinkNumber";
  case LocalLinkIdentityError::UnprintableText:
    return "UnprintableText";
  case LocalLinkIdentityError::QuoteInText:
    return "QuoteInText";
  case LocalLinkIdentityError::NotCp932Text:
    return "NotCp932Text";
  }
  return "Unknown";
}

std::expected<LocalLinkIdentity, LocalLinkIdentityError>
LocalLinkIdentity::create(std::string_view software, std::string_view build,
                          std::uint16_t link_number, std::string_view server_name,
                          std::string_view extra) {
  if (software.empty()) {
    return std::unexpected(LocalLinkIdentityError::EmptySoftware);
  }
  if (build.empty()) {
    return std::unexpected(LocalLinkIdentityError::EmptyBuild);
  }
  if (server_name.empty()) {
    return std::unexpected(LocalLinkIdentityError::EmptyServerName);
  }
  if (build.find(' ') != std::string_view::npos) {
    return std::unexpected(LocalLinkIdentityError::SpaceInBuild);
  }
  if (server_name.find(' ') != std::string_view::npos) {
    return std::unexpected(LocalLinkIdentityError::SpaceInServerName);
  }
  if (link_number == 0) {
    return std::unexpected(LocalLinkIdentityError::ZeroLinkNumber);
  }
  for (const std::string_view text : {software, build, server_name, extra}) {
    if (!encoding::is_printable_utf8(text)) {
      return std::unexpected(LocalLinkIdentityError::UnprintableText);
    }
    if (text.find('"') != std::string_view::npos) {
      return std::unexpected(LocalLinkIdentityError::QuoteInText);
    }
    if (!encoding::encode_cp932(text)) {
      return std::unexpected(LocalLinkIdentityError::NotCp932Text);
    }
  }
  LocalLinkIdentity identity;
  identity.software_ = std::string(software);
  identity.build_ = std::string(build);
  identity.link_number_ = link_number;
  identity.server_name_ = std::string(server_name);
  identity.extra_ = std::string(extra);
  return identity;
}

} // namespace kestrum
