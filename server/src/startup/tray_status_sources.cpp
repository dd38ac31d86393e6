/*
 * Adapts the server's live state to the small set of callables a tray icon polls.
 * make_tray_status_providers binds the inputs into closures, and each closure reads its source
 * when it is called, so answers follow later changes. Sources that are not there yield a neutral
 * answer (zero, none, an empty address or a fallback language) instead of an error.
 */
#include "startup/tray_status_sources.hpp"

#include <utility>

#include "dyndns/dynamic_dns_halt_word.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/ui_texts.hpp"

namespace kestrum {
namespace {

// Null when there is no runtime or it has no registry; the count functions turn that into 0. The
// pointer is borrowed and does not keep the runtime alive, so use it at once and do not store it.
const SessionRegistry* registry_of(const OpenNapService& service) {
  const std::shared_ptr<const SessionRuntime>& runtime = service.session_runtime();
  return runtime ? runtime->registry.get() : nullptr;
}

} // namespace

std::uint64_t online_user_count(const OpenNapService& service) {
  const SessionRegistry* registry = registry_of(service);
  return registry == nullptr ? 0 : registry->distinct_user_count();
}

std::uint64_t tray_client_users(const OpenNapService& service) {
  const SessionRegistry* registry = registry_of(service);
  return registry == nullptr ? 0 : registry->client_user_count();
}

std::uint64_t connected_client_users(const OpenNapService& service) {
  const SessionRegistry* registry = registry_of(service);
  return registry == nullptr ? 0 : registry->distinct_client_user_count();
}

std::optional<std::string> tray_dynamic_dns_halt(const DynamicDnsHaltSource& halt_code) {
  if (!halt_code) {
    return std::nullopt;
  }
  const std::optional<std::string_view> word = dynamic_dns_halt_word(halt_code());
  if (!word) {
    return std::nullopt;
  }
  // Copies the word, so the result does not depend on the storage behind the view.
  return std::string(*word);
}

std::string tray_admin_locale(const UiLocaleReader& read_locale) {
  if (read_locale) {
    // An empty reader and a reader without an answer both end at the current UI language.
    if (std::optional<std::string> locale = read_locale()) {
      return std::move(*locale);
    }
  }
  return current_ui_language();
}

std::string admin_page_address_text(const boost::asio::ip::tcp::endpoint& bound) {
  namespace ip = boost::asio::ip;
  ip::address address = bound.address();
  // A wildcard address is good for listening but not for browsing, so the loopback address of the
  // same family replaces it.
  if (address.is_unspecified()) {
    address = address.is_v6() ? ip::address(ip::address_v6::loopback())
                              : ip::address(ip::address_v4::loopback());
  }
  const std::string host =
      address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return "http://" + host + ":" + std::to_string(bound.port()) + "/";
}

std::string admin_page_address(const AdminAccessState& access) {
  return admin_page_address_text(access.snapshot().address);
}

void tray_request_shutdown(ShutdownWatch& shutdown) {
  shutdown.set(true);
}

TrayStatusProviders make_tray_status_providers(TrayStatusInputs inputs) {
  TrayStatusProviders providers;
  // The service is captured by two closures, so unlike the inputs below it must not be moved from
  // here.
  providers.online_users = [service = inputs.service] { return online_user_count(service); };
  providers.client_users = [service = inputs.service] { return tray_client_users(service); };
  // The return type is spelled out because the branches return different types, which a lambda
  // cannot deduce.
  providers.newer_release = [update = std::move(inputs.update)]() -> std::optional<std::string> {
    if (!update) {
      return std::nullopt;
    }
    std::optional<AvailableRelease> release = update->snapshot();
    if (!release) {
      return std::nullopt;
    }
    return std::move(release->version);
  };
  providers.dynamic_dns_halt = [source = std::move(inputs.dynamic_dns_halt)] {
    return tray_dynamic_dns_halt(source);
  };
  providers.admin_locale = [reader = std::move(inputs.read_locale)] {
    return tray_admin_locale(reader);
  };
  providers.admin_page_address = [access = std::move(inputs.admin_access)]() -> std::string {
    return access ? admin_page_address(*access) : std::string();
  };
  // Without a shutdown watch the request does nothing.
  providers.request_shutdown = [shutdown = std::move(inputs.shutdown)] {
    if (shutdown) {
      tray_request_shutdown(*shutdown);
    }
  };
  return providers;
}

} // namespace kestrum
