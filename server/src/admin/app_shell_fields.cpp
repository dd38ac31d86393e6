/*
 * Gives the JSON layer one table per record, pairing each data member with its key; each table is
 * built on first use and then shared by reference.
 */
#include "admin/app_shell_fields.hpp"

namespace kestrum {

const JsonDocumentType<ShellRoute>& ShellRoute::json_type() {
  using D = ShellRoute;
  static const JsonDocumentType<D> type("ShellRoute", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::id>("id"),
                                            json_field<&D::path>("path"),
                                            json_field<&D::label_key>("labelKey"),
                                        });
  return type;
}

// A member added to the record also needs an entry here, or its key counts as unknown and is
// rejected on reading.
const JsonDocumentType<ListPolicy>& ListPolicy::json_type() {
  using D = ListPolicy;
  static const JsonDocumentType<D> type(
      "ListPolicy", JsonUnknownKeys::Reject,
      {
          json_field<&D::default_page_size>("defaultPageSize"),
          json_field<&D::allowed_page_sizes>("allowedPageSizes"),
          json_field<&D::refresh_intervals_seconds>("refreshIntervalsSeconds"),
          json_field<&D::operation_log_display_limit>("operationLogDisplayLimit"),
      });
  return type;
}

} // namespace kestrum
