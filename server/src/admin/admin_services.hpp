#pragma once

// AdminServices: the shared service handles every administration request can reach,
// one record in place of per-type request extensions. The serve body fills it once the
// services run; a member stays null when its service did not start, and a handler that
// needs it answers 500 naming it (AdminResponse::missing_service). Members come with
// the issues of the routes that use them. Copying shares the handles.

#include <memory>

namespace kestrum {

class OpenNapService;
class AvailableUpdate;
class OpenNapSettingsControl;
class FilenameBlockList;
class OperatorNoticeSettings;
class UserIdBlacklist;
class PasswordDenyList;
class ServerNameCheckService;
class LocalIpv6;
struct DetectedExternalAddress;
struct OpenNapTlsRuntime;
class MetricWorkerHandle;
class ChannelRuntimePolicyControl;
class OpenNapListenerService;
class SkerrowLink;
class ConsoleIdentityLinks;

struct AdminServices {
  std::shared_ptr<const OpenNapService> open_nap;
  std::shared_ptr<const AvailableUpdate> available_update;
  // The live settings and their store; the settings routes read and write through it.
  std::shared_ptr<OpenNapSettingsControl> settings_control;
  std::shared_ptr<const FilenameBlockList> filename_blocklist;
  std::shared_ptr<OperatorNoticeSettings> operator_notices;
  std::shared_ptr<const UserIdBlacklist> user_id_blacklist;
  std::shared_ptr<const PasswordDenyList> password_deny_list;
  // The server-name check: its record of verdicts, the local IPv6 answer it compares
  // with, and the external IPv4 address detection found.
  std::shared_ptr<ServerNameCheckService> server_name_check;
  std::shared_ptr<LocalIpv6> local_ipv6;
  std::shared_ptr<const DetectedExternalAddress> detected_external_address;
  // OpenNap TLS; null when the service runs without it.
  std::shared_ptr<const OpenNapTlsRuntime> open_nap_tls;
  // The metric worker, whose retention period the logging settings set.
  std::shared_ptr<const MetricWorkerHandle> metric_worker;
  // The live channel policy, which a saved channel settings page hands its policy to.
  std::shared_ptr<ChannelRuntimePolicyControl> channel_policy;
  // The running OpenNap listener, which a saved listener page moves.
  std::shared_ptr<const OpenNapListenerService> open_nap_listener;
  // The dynamic DNS provider link; its routes run its operations.
  std::shared_ptr<SkerrowLink> skerrow_link;
  // What the console settings page tells the linked servers; null without server links.
  std::shared_ptr<ConsoleIdentityLinks> console_links;
};

} // namespace kestrum
