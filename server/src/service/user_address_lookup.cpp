#include "service/user_address_lookup.hpp"

#include "delivery/user_directory.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {
namespace {

std::string shown_address(const IpAddress& address) {
  return ip_address_text(ipv4_unmapped(address));
}

} // namespace

std::string_view error_text(UserAddressLookupError error) noexcept {
  switch (error) {
  case UserAddressLookupError::NotFound:
    return "user not found";
  case UserAddressLookupError::Unavailable:
    return "user lookup unavailable";
  }
  return "user lookup failed";
}

std::expected<std::optional<std::string>, UserAddressLookupError>
lookup_user_address(const OpenNapService& service, std::string_view user_name) {
  const std::shared_ptr<const SessionRuntime>& runtime = service.session_runtime();
  if (!runtime || !runtime->registry) {
    return std::unexpected(UserAddressLookupError::Unavailable);
  }
  if (const std::optional<SessionSnapshot> local =
          runtime->registry->snapshot_by_username(nick_key(user_name))) {
    return shown_address(local->address);
  }
  const UserDirectory* directory = runtime->user_directory.get();
  if (directory == nullptr || !directory->lookup_network_user(user_name)) {
    return std::unexpected(UserAddressLookupError::NotFound);
  }
  for (const RemoteLocation& location : directory->remote_locations(user_name)) {
    if (location.address) {
      return shown_address(*location.address);
    }
  }
  return std::optional<std::string>();
}

} // namespace kestrum
