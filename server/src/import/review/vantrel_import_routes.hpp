#pragma once

// The administration import routes, behind the administration authentication, origin
// and CSRF checks (the router's middleware runs first; a handler without an acting
// administrator answers 401):
//
//   GET  /api/v1/admin/import/vantrel                {"files", "job", "lastResult"}; 503
//                                                    "import-unavailable"
//   POST /api/v1/admin/import/vantrel/scan           ScanRequest -> the scan document;
//                                                    400 "invalid-request"
//   POST /api/v1/admin/import/vantrel/preview        PreviewRequest -> {"previewId",
//                                                    "preview"}; 409 "folder-changed"
//   POST /api/v1/admin/import/vantrel/apply          ApplyRequest -> 202 {"started":true};
//                                                    409 "preview-stale", "folder-changed"
//   GET, POST /api/v1/admin/import/vantrel/folder-picker
//
// Scan, preview and apply answer 409 "import-running" while a job hashes, writes or
// restarts; scan and preview check that before and after their blocking work, so a job
// started in between wins. Failures of the review are 422 with the import error's
// document; blocking work that does not finish is 503 "import-unavailable". An apply
// consumes the stored preview whenever its folder matches, also with a stale id.
//
// The folder picker serves the server's own machine only: its GET answers whether the
// peer is a loopback address (127/8, ::1, or ::ffff: of 127/8), its POST refuses any
// other peer with 403 "folder-picker-local-only". This build has no desktop folder
// dialog: the POST takes FolderPickerRequest and answers the listing of that folder
// (import_folder_picker.hpp; "/" without one), 422 with the folder error's document,
// 400 "invalid-request" for a body that does not read.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "admin/admin_router.hpp"
#include "import/review/vantrel_import_job.hpp"

namespace kestrum {

struct VantrelImportRouteState {
  VantrelImportJobInputs job; // with the one status slot of the process
  // Where the import job runs (not a connection's task, which may end first).
  boost::asio::any_io_executor executor;
};

[[nodiscard]] AdminRouter vantrel_import_routes(VantrelImportRouteState state);

// The folder picker's loopback test.
[[nodiscard]] bool folder_picker_peer_is_loopback(const boost::asio::ip::address& address) noexcept;

} // namespace kestrum
