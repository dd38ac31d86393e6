#pragma once

// The status documents of the settings pages and the two notice documents, each
// always answered 200 (an absent service is a state of the document, not an error):
//
//   GET /api/v1/admin/settings/vwb-backup/status
//       the backup-storage service's status (vwb_backup.hpp); without a service in the
//       settings control's slot {"state":"unavailable"} and five nulls
//   GET /api/v1/admin/settings/open-nap-tls/certificate
//       the certificate the OpenNap listener would present now
//       (open_nap_tls_certificate_view.hpp); without TLS "not_ready" and null
//   GET /api/v1/admin/settings/protocol-language/template
//       {"suggestedFileName":"template.lng","directory":"languages","template":...}: a
//       language file of every protocol text, headed by the UI text in the current
//       administration UI language
//   GET /api/v1/admin/update-notice
//       {"currentVersion":"1.3.20","available":null|{version, released, url, sha256,
//       notes}}: the release the update check last found
//
// Each asks for the administrator itself (401, empty body, without one). The backup
// status needs the settings control and the notice the update record: without them 500
// naming the missing one. No settings are loaded.

#include "admin/admin_router.hpp"

namespace kestrum {

[[nodiscard]] AdminRouter settings_status_router();

} // namespace kestrum
