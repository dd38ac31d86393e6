/*
 * Ties ResultView's two members to their JSON keys in one table, built on the first call, even
 * when threads race for it, and shared by later calls.
 */
#include "documents/admin_api/result_view.hpp"

#include "json/json_codec.hpp"

namespace kestrum::admin_api {

const JsonDocumentType<ResultView>& ResultView::json_type() {
  using D = ResultView;
  static const JsonDocumentType<D> type("ResultView", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::code>("code"),
                                            json_field<&D::at>("at"),
                                        });
  return type;
}

} // namespace kestrum::admin_api
