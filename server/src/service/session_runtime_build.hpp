#pragma once

// The runtime record the registered sessions share, built once by the service start
// from its settings and the services it made before.

#include <expected>
#include <memory>

#include "runtime/login_link_settings.hpp"
#include "service/open_nap_service.hpp"

namespace kestrum {

class LoginConsentStore;
class NetworkUserDirectory;
class SessionRegistry;
class StoredChannelList;
struct DetectedExternalAddress;
struct ServiceShares;
struct SessionRuntime;

// The runtime record of the registered sessions: the registry, the session services of
// the listener record, the login authority over the blocking-work pool (none without a
// pool: logins then fail as the authority's steps would), the stored access rules, the
// live cells the settings control writes, and the login's link settings cell, which the
// link settings store writes.
std::expected<std::shared_ptr<const SessionRuntime>, OpenNapStartError>
build_session_runtime(const OpenNapServiceInputs& inputs, const OpenNapRuntimeSettings& settings,
                      LoginLinkSettingsCell link_settings,
                      std::shared_ptr<SessionRegistry> registry,
                      std::shared_ptr<NetworkUserDirectory> directory,
                      std::shared_ptr<StoredChannelList> channel_list,
                      const OpenNapService& service, const ServiceShares& shares,
                      std::shared_ptr<LoginConsentStore> consent_store,
                      const DetectedExternalAddress& detected_external);

} // namespace kestrum
