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

struct AdminServices {
  std::shared_ptr<const OpenNapService> open_nap;
  std::shared_ptr<const AvailableUpdate> available_update;
};

} // namespace kestrum
